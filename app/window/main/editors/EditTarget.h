// What an editor form is opened for: a new record, or a saved one to edit. Its identity is the
// record's id, or "add"; two targets are equal when both add, or both edit equal records.
#pragma once

#include <string>
#include <variant>

namespace tarnwick::app::window {

template <typename Record>
struct EditTarget {
    struct Add {
        bool operator==(const Add&) const = default;
    };
    std::variant<Add, Record> value;

    static EditTarget add() { return {Add{}}; }
    static EditTarget edit(Record record) { return {std::move(record)}; }
    const Record* editing() const { return std::get_if<Record>(&value); }
    std::string identity() const { return editing() ? editing()->id : std::string("add"); }
    bool operator==(const EditTarget&) const = default;
};

}  // namespace tarnwick::app::window
