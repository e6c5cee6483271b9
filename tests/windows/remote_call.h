// What the end-to-end tests on Linux and the host of the DLL under Wine say to each other: one JSON object a line.
//   request   {call, name, handle, json, record}    a call of the export `name`
//   answer    {call, result, record}
//   status    {init, json}                          the status callback, with the record given to init
//   event     {session, record, and its texts}      the event callback, with the record given to create_session
// Records cross as their bytes: they have one layout on both systems.
#pragma once

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include <json/json.h>

namespace remote {

class line {
public:
    line(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

    void send(const Json::Value& message) {
        Json::StreamWriterBuilder style;
        style["indentation"] = "";
        style["emitUTF8"] = true;
        const std::lock_guard lock(sending_);
        std::fputs((Json::writeString(style, message) + '\n').c_str(), out_);
        std::fflush(out_);
    }

    /// False once the other side has gone.
    bool receive(Json::Value& message) {
        std::stringstream text;
        for (int next = 0; (next = std::fgetc(in_)) != '\n'; text.put(static_cast<char>(next))) {
            if (next == EOF) return false;
        }
        return static_cast<bool>(text >> message);
    }

private:
    std::FILE* in_;
    std::FILE* out_;
    std::mutex sending_;
};

inline Json::Value from_text(const char* text) {
    return text != nullptr ? Json::Value(text) : Json::Value();
}

inline const char* to_text(const Json::Value& value) {
    return value.isString() ? value.asCString() : nullptr;
}

template <class Record>
Json::Value from_record(const Record* record) {
    if (record == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(record), sizeof *record);
}

/// Fills `record` and returns it, or null for a null pointer that was sent.
template <class Record>
Record* to_record(const Json::Value& value, Record& record) {
    if (value.isNull()) return nullptr;
    std::memcpy(&record, value.asString().data(), sizeof record);
    return &record;
}

}  // namespace remote
