// The site option file and the site's configuration root.
//
// The configuration root is the directory holding the site's option file
// ("option.dat") and other per-site files. The host sets it once at start,
// before any module runs; readers afterwards only read it.
//
// Option file format: one option per line, "NAME=value" or "NAME value"
// (the name ends at the first '=' or blank). Blanks around the name and the
// value are dropped. Lines whose first non-blank character is '#' or ';', and
// blank lines, are ignored. Names compare case-insensitively; when a name
// appears twice the last line wins. A value may be empty.
//
// An option file is read-only once read, so lookups need no lock from any
// thread.
#pragma once

struct LogCx;
struct OptFile;

// The configuration root with a trailing '/', never null. Callers pass (0, 1);
// both arguments are reserved. Without setpath_configroot it is "./".
const char* getpath_configroot(int nReserved, int nFlags);

// Sets the configuration root (a trailing '/' is added when missing). A null
// or empty pszDir restores the default. Call at start, before other threads
// read the root.
void setpath_configroot(const char* pszDir);

// Reads an option file. Returns null when the file cannot be read (reported on
// plcx, which may be null); the two integers are reserved, pass 0.
OptFile* optfile_read(const char* pszPath, LogCx* plcx, int nReserved1, int nReserved2);

// The value of the option, or def when the option is absent (or pOpt null).
// The text stays valid until optfile_dispose.
const char* optfile_get(OptFile* pOpt, const char* name, const char* def);

// The option as a decimal integer; def when absent, empty or not a number.
int optfile_int(OptFile* pOpt, const char* name, int def);

// Frees the option file; null is allowed.
void optfile_dispose(OptFile* pOpt);
