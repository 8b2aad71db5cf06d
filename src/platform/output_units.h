// Numbered text output units.
//
// A unit receives records: each record is one line of text, written with a
// line terminator appended.  Where a unit's records go:
//  - a unit connected to a named file (connect_unit) writes to that file,
//    sequentially from its start: connecting creates the file or replaces
//    what it held;
//  - otherwise unit 6 is the process's standard output and unit 0 its
//    standard error (through console.h, so under R they reach R's console);
//  - any other unit writes to its default file "vatel-unit-<N>.txt" (N the
//    unit number in decimal, e.g. vatel-unit-9.txt) in the current working
//    directory.  The unit's first record creates that file, replacing what
//    it held; the file then stays open and further records are appended
//    until the unit is closed or connected to a named file.
// close_unit flushes and closes a unit's file; afterwards the unit writes to
// the console (0 and 6) or to its default file again.
//
// The table of units with an open file (the connection records in
// output_units.cpp) is the only global state of the library.  It has no
// lock: the two text writers that use it (the factorization statistics and
// the Harwell-Boeing writer) must not run concurrently with each other or
// with themselves.  At most kMaxOpenUnits units have a file open at once.
#ifndef VATEL_PLATFORM_OUTPUT_UNITS_H
#define VATEL_PLATFORM_OUTPUT_UNITS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vatel::platform {

constexpr std::int32_t kStandardOutputUnit = 6;
constexpr std::int32_t kStandardErrorUnit = 0;
constexpr std::size_t kMaxOpenUnits = 16;

// Name of the default file of a unit that is neither connected nor 0 or 6.
std::string default_unit_file(std::int32_t unit);

// Connects the unit to the file at `path` for sequential writing, creating
// the file or replacing its content; a file the unit already had open is
// closed first.  Returns false, leaving the unit unconnected, when the file
// cannot be opened (or kMaxOpenUnits files are open already).
bool connect_unit(std::int32_t unit, const std::string& path);

// Flushes and closes the unit's file, if it has one open.
void close_unit(std::int32_t unit);

// Pushes the records written so far to the unit's file (the console is
// written unbuffered).
void flush_unit(std::int32_t unit);

// Writes one record to the unit.  Returns false when it could not be
// written: the default file could not be created, or the file reports a
// write error (stdio buffers, so an error can show a few records late).
bool write_record(std::int32_t unit, std::string_view record);

}  // namespace vatel::platform

#endif
