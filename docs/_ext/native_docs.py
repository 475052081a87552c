"""The ``native-functions`` directive: every function of ``_liborvek``, in the order the module
registers them, with its doc string shown exactly as the module holds it.

Those doc strings are part of the module's fixed interface and follow no documentation
convention, so they are neither parsed as numpydoc nor as reStructuredText: each is shown as
plain text under an index entry that ``:func:`_liborvek.name``` links to.
"""

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective


def functions(module):
    """The module's functions in registration order (a nanobind module keeps its dict in it)."""
    return [(name, value) for name, value in vars(module).items()
            if not name.startswith("_") and callable(value)]


def top_level_split(text, separator):
    """``text`` split at each ``separator`` outside brackets."""
    parts, depth, start = [], 0, 0
    for position, char in enumerate(text):
        depth += (char in "[(") - (char in "])")
        if depth == 0 and text.startswith(separator, position):
            parts.append(text[start:position])
            start = position + len(separator)
    return parts + [text[start:]]


def short_signature(function):
    """``name(a, b, c=1)``: the parameter names with their defaults, without the array types
    that the doc string's own first line spells out in full."""
    signature, _, defaults = function.__nb_signature__[0]
    text = signature.split("(", 1)[1].rsplit(") ->", 1)[0]
    parts = []
    for parameter in top_level_split(text, ", "):
        label = parameter.split(":", 1)[0].strip()
        annotation_and_default = top_level_split(parameter, " = ")
        if len(annotation_and_default) == 2:
            default = annotation_and_default[1].strip()
            if default.startswith("\\"):
                # nanobind writes a default as \<its position in the tuple of defaults>
                default = repr(defaults[int(default[1:])])
            label += f"={default}"
        parts.append(label)
    return f"{function.__name__}({', '.join(parts)})"


class NativeFunctions(SphinxDirective):
    required_arguments = 1  # the module's name

    def run(self):
        module = __import__(self.arguments[0])
        lines = []
        for name, function in functions(module):
            lines += [f".. py:function:: {short_signature(function)}",
                      f"   :module: {module.__name__}", "",
                      "   .. code-block:: text", ""]
            lines += [f"      {line}".rstrip() for line in function.__doc__.splitlines()]
            lines.append("")
        container = nodes.container()
        self.state.nested_parse(StringList(lines, source=f"<{module.__name__} doc strings>"),
                                self.content_offset, container)
        return container.children


def setup(app):
    app.add_directive("native-functions", NativeFunctions)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
