"""What a spreadsheet would make of the CSV files a job writes."""

import csv


def _number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def cells(paths):
    """Every cell (headers too) of the CSV files, as a spreadsheet reads them."""
    found = []
    for path in paths:
        with open(path, newline="") as file:
            found += [(path.name, cell) for row in csv.reader(file) for cell in row]
    return found


def cells_run_as_formulas(paths):
    """The cells a spreadsheet would run: text beginning with =, +, -, @, a tab or a carriage
    return (a number such as -1.5 is a number)."""
    return [(name, cell) for name, cell in cells(paths)
            if cell.startswith(("=", "+", "@", "\t", "\r"))
            or cell.startswith("-") and not _number(cell)]
