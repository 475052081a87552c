// The attribute of the library's error paths: raised out of line, their messages, built inline,
// would weigh on the code of the callers, whose loops are the library's hot paths. A header of
// its own so that code without Armadillo (the text numbering) marks its errors the same way.
#pragma once

#if defined(__GNUC__)
#define ORVEK_COLD __attribute__((cold, noinline))
#else
#define ORVEK_COLD
#endif
