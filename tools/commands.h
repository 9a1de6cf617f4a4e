// The sub-commands of the quentar tool. Each returns the exit status: 0 on
// success, 1 when the device or an operation failed; a usage error is thrown
// as UsageError (status 2).
#pragma once

#include <string>
#include <vector>

#include "output.h"

namespace qtool {

enum class Format { Human, JsonDoc, Csv, Prometheus, Influx };

struct Connection {
    std::string host;
    int port = 502;
};

struct BlockOptions {  // info, status, settings, dump
    Connection conn;
    Format format = Format::Human;
    std::string textfile;  // Prometheus text into this file, replaced atomically
};

struct ReadOptions {
    Connection conn;
    Format format = Format::Human;
    std::string textfile;
    std::vector<std::string> fields;
};

struct FieldsOptions {
    Format format = Format::Human;
    bool writable_only = false;
};

struct WatchOptions {
    Connection conn;
    Format format = Format::Human;
    std::string block = "status";
    double interval = 2;
    long count = 0;  // 0: until stopped
};

struct LogOptions {
    Connection conn;
    Format format = Format::Csv;  // Csv, JsonDoc (one object a line) or Influx
    bool no_header = false;
    double interval = 10;
    long count = 0;
    std::vector<std::string> fields;
};

struct WriteOptions {
    Connection conn;
    bool json = false;
    std::string field;
    std::string value;
    bool raw = false;
    bool force = false;
    bool save = false;
    bool unlock = false;
    std::string password_file;
    bool password_file_given = false;
};

struct SimpleOptions {  // save, unlock, clear-log
    Connection conn;
    bool json = false;
    bool unlock = false;
    std::string password_file;
    bool password_file_given = false;
    int log = 0;
};

struct DemoOptions {
    Format format = Format::Human;
    int device_type = 251;
};

int run_block(const char *command, int block, const BlockOptions &o);
int run_read(const ReadOptions &o);
int run_dump(const BlockOptions &o);
int run_fields(const FieldsOptions &o);
int run_watch(const WatchOptions &o);
int run_log(const LogOptions &o);
int run_write(const WriteOptions &o);
int run_save(const SimpleOptions &o);
int run_unlock(const SimpleOptions &o);
int run_clear_log(const SimpleOptions &o);
int run_demo(const DemoOptions &o);

// Shared by the commands.
class Device;
// Connects, or reports the failure (JSON document, Prometheus text or
// InfluxDB line on standard output when asked for, one line on standard
// error) and gives false.
bool open_device(Device &device, const char *command, Format format);
Json device_json(const Device &device, const char *command);
// One line on standard error: "quentar COMMAND: TEXT".
void report(const char *command, const std::string &text);
// The block as a table, a JSON document or CSV, after it was read.
Json block_json(int block, const std::vector<Reading> &items);
Table block_table(const std::vector<Reading> &items, bool csv);
int count_failures(const std::vector<Reading> &readings);

}  // namespace qtool
