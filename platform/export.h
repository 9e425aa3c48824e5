// What the shared library exports. It is built with hidden visibility, so that its internal
// helpers stay its own and a host cannot come to depend on them; each public header brackets
// its declarations with DISKCACHE_EXPORT_BEGIN and DISKCACHE_EXPORT_END. The public headers are
// exactly those the build installs, and the exports test holds the library's symbols to them.
#pragma once

// Exports one definition outside such a bracket, such as the explicit instantiation of a
// template that a public header declares.
#define DISKCACHE_EXPORT __attribute__((visibility("default")))

// Gives the declarations that follow, up to DISKCACHE_EXPORT_END, default visibility.
#define DISKCACHE_EXPORT_BEGIN _Pragma("GCC visibility push(default)")
// Ends the bracket DISKCACHE_EXPORT_BEGIN opened.
#define DISKCACHE_EXPORT_END _Pragma("GCC visibility pop")
