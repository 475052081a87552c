"""Calls with an argument of the wrong type: mypy must reject each line marked `# E:`.

Never executed; tests/test_typing.py runs mypy on it and compares the reported lines.
"""

import numpy as np

import _liborvek as lo

codes = np.ones((3, 2))

lo.row_connections(codes, binary="yes")  # E: arg-type
lo.rolling_window_sum(codes, window_size=1.5)  # E: arg-type
lo.flat_index("12", [3, 4])  # E: arg-type
lo.connection_matrix(codes[0], codes[1], ordered=1.0)  # E: arg-type
lo.finalize_row_connections(codes, 2, weight=1.0)  # E: arg-type
lo.accumulate_stanza(codes, window_back="2")  # E: arg-type
count: str = lo.flat_index([0], [1])  # E: assignment
