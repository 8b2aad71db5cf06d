/*
 * Keeps a table of open files by unit number and sends each record to a file or the console.
 * write_record() looks for an open file first, so connecting unit 0 or 6 takes it off the console
 * until close_unit(). Other units open their default file at the first record.
 */
#include "platform/output_units.h"

#include <array>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace vatel::platform {
namespace {

// A unit with an open file; a record whose file is null is free.
struct Connection {
    std::int32_t unit = 0;
    std::FILE* file = nullptr;
};

// The connection records: the library's only global state.
std::array<Connection, kMaxOpenUnits> connections;

Connection* find_connection(std::int32_t unit) {
    for (Connection& c : connections) {
        // Free records carry unit 0, so without the null test unit 0 would match one of them.
        if (c.file != nullptr && c.unit == unit) return &c;
    }
    return nullptr;
}

// Opens `path` for writing (created or emptied) into a free record.
Connection* open_connection(std::int32_t unit, const std::string& path) {
    for (Connection& c : connections) {
        if (c.file != nullptr) continue;
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) return nullptr;
        c = Connection{unit, file};
        return &c;
    }
    return nullptr;
}

bool is_console(std::int32_t unit) {
    return unit == kStandardOutputUnit || unit == kStandardErrorUnit;
}

bool write_line(std::FILE* file, std::string_view record) {
    std::fwrite(record.data(), 1, record.size(), file);
    std::fputc('\n', file);
    // The stream's error flag stays set, so after one failed write later records to this file
    // report failure too.
    return std::ferror(file) == 0;
}

}  // namespace

std::string default_unit_file(std::int32_t unit) {
    return "vatel-unit-" + std::to_string(unit) + ".txt";
}

bool connect_unit(std::int32_t unit, const std::string& path) {
    // Closing first also frees a record, so a unit can be reconnected when the table is full.
    close_unit(unit);
    return open_connection(unit, path) != nullptr;
}

void close_unit(std::int32_t unit) {
    Connection* c = find_connection(unit);
    if (c == nullptr) return;
    std::fclose(c->file);
    *c = Connection{};
}

void flush_unit(std::int32_t unit) {
    if (Connection* c = find_connection(unit)) std::fflush(c->file);
}

bool write_record(std::int32_t unit, std::string_view record) {
    Connection* c = find_connection(unit);
    if (c == nullptr && is_console(unit)) {
        // console_write() needs a terminating NUL, which a string_view does not promise.
        std::string line(record);
        line += '\n';
        console_write(unit == kStandardOutputUnit ? kConsoleOutput : kConsoleError, line.c_str());
        return true;
    }
    if (c == nullptr) c = open_connection(unit, default_unit_file(unit));
    return c != nullptr && write_line(c->file, record);
}

}  // namespace vatel::platform
