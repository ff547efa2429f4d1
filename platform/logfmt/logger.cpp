/*
 * Turns a key and value into a finished logfmt line and passes it to the shared writer. The
 * methods named after severities wrap their pair in a one-element list and go through log, which
 * filters, puts the common pairs in front and adds the newline.
 */
#include "platform/logfmt/logger.h"

#include <chrono>
#include <string>

#include "platform/logfmt/encode.h"
#include "platform/logfmt/timestamp.h"

namespace platform::logfmt {
namespace {

std::string callerOf(const std::source_location& where) {
    std::string_view file = where.file_name();
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return std::string(file) + ":" + std::to_string(where.line());
}

}  // namespace

// The writer must not be null, since log calls it without checking.
Logger::Logger(SeveritySet allowed, std::shared_ptr<Writer> writer) : allowed_(allowed), writer_(std::move(writer)) {}

Status Logger::tryDebug(std::string_view key, Value value, std::source_location where) const {
    // The location is handed on explicitly; otherwise log's default argument would record this
    // line instead of the caller's.
    return log(Severity::debug, {Field{key, std::move(value)}}, where);
}

void Logger::debug(std::string_view key, Value value, std::source_location where) const {
    static_cast<void>(log(Severity::debug, {Field{key, std::move(value)}}, where));
}

Status Logger::tryInfo(std::string_view key, Value value, std::source_location where) const {
    return log(Severity::info, {Field{key, std::move(value)}}, where);
}

void Logger::info(std::string_view key, Value value, std::source_location where) const {
    static_cast<void>(log(Severity::info, {Field{key, std::move(value)}}, where));
}

Status Logger::tryWarn(std::string_view key, Value value, std::source_location where) const {
    return log(Severity::warn, {Field{key, std::move(value)}}, where);
}

void Logger::warn(std::string_view key, Value value, std::source_location where) const {
    static_cast<void>(log(Severity::warn, {Field{key, std::move(value)}}, where));
}

Status Logger::tryError(std::string_view key, Value value, std::source_location where) const {
    return log(Severity::error, {Field{key, std::move(value)}}, where);
}

void Logger::error(std::string_view key, Value value, std::source_location where) const {
    static_cast<void>(log(Severity::error, {Field{key, std::move(value)}}, where));
}

Status Logger::log(Severity level, std::initializer_list<Field> fields, std::source_location where) const {
    // Filtering comes first, so a dropped record costs no clock reading, formatting or lock.
    if (!enabled(level)) return okStatus();
    // Assembled on the caller's thread in a buffer of its own; only the write
    // itself is serialised.
    const Field context[] = {
        {"level", severity(level)},
        {"ts", timestamp(std::chrono::system_clock::now())},
        {"caller", text(callerOf(where))},
    };
    std::string line;
    line.reserve(128);
    appendFields(line, context);
    // appendFields puts no blank before its first pair, so the one after the caller pair is added
    // here, and only if pairs follow.
    if (fields.size() != 0) {
        line.push_back(' ');
        appendFields(line, std::span<const Field>(fields.begin(), fields.size()));
    }
    // The newline joins the buffer before the write, so another thread's line cannot land between
    // a record and its line end.
    line.push_back('\n');
    return writer_->write(line);
}

}  // namespace platform::logfmt
