// What the compilers of the two platforms spell differently.
#pragma once

// Marks a printf-style function so that its calls have their arguments
// checked against the pattern. MinGW's own printf attribute means the
// Microsoft runtime's dialect; the program's patterns are C99 (vsnprintf of
// the C++ runtime), which is gnu_printf there.
#if defined(__MINGW32__)
#define KIRV_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#elif defined(__GNUC__)
#define KIRV_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define KIRV_PRINTF_FORMAT(fmt_index, first_arg)
#endif
