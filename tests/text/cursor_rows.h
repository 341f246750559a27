// Rows for the string cursor tests: a call on a cursor whose text was just assigned, what it
// gives and where it leaves the cursor.
#pragma once

#include "text/strings.h"

#include "failure_kind.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using CursorCall = std::function<Value(Strings&)>;

struct CallRow {
    std::string text;   // assigned through SetStrng before the call
    const char* call;   // how the call reads, for failure messages
    CursorCall run;
    Value result;
    int pointer;        // the cursor afterwards
};

inline void ExpectRows(const std::vector<CallRow>& rows) {
    for (const CallRow& row : rows) {
        Strings cursor;
        cursor.SetStrng(row.text);
        EXPECT_EQ(row.run(cursor), row.result) << '"' << row.text << "\": " << row.call;
        EXPECT_EQ(cursor.Pointer(), row.pointer) << '"' << row.text << "\": " << row.call;
    }
}

struct FailRow {
    std::string text;   // assigned through SetStrng before the call
    const char* call;
    CursorCall run;
    Fails fails;
};

inline void ExpectFailures(const std::vector<FailRow>& rows) {
    for (const FailRow& row : rows) {
        Strings cursor;
        cursor.SetStrng(row.text);
        EXPECT_EQ(FailureOf([&] { row.run(cursor); }), row.fails)
            << '"' << row.text.substr(0, 20) << "\" (" << row.text.size() << " chars): " << row.call;
    }
}
