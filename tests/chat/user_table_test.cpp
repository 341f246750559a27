// The user table on its own: unique display names, names kept as received, removed slots that
// stay empty, and the refusal once every index is taken.
#include "chat/user_table.h"

#include <gtest/gtest.h>

namespace {

HttpRequest Request(std::vector<std::string> params, std::string address = "10.0.0.1") {
    HttpRequest request;
    request.RemoteAddress = std::move(address);
    request.Params = std::move(params);
    return request;
}

TEST(UserTable, DisplayNamesAreUniqueAfterMarkupStripping) {
    UserTable users;
    EXPECT_EQ(users.RegisterUser(Request({"USER=Bob", "SAYS=hi"})), 1);
    const std::vector<std::pair<std::string, int>> rows = {
        {"USER=<b>Bob</b>", -1},  // strips to a name that is taken
        {"USER=bob", 2},          // another case is another name
        {"USER=Bob+X", 3},
        {"USER=Bob%20X", 4},      // the same name in another encoding is another user
    };
    for (const auto& [param, expected] : rows) EXPECT_EQ(users.RegisterUser(Request({param})), expected) << param;
    EXPECT_EQ(users.TopIndex(), 4) << "a refused registration does not grow the table";
    EXPECT_EQ(users[1].Says, "hi");
    EXPECT_EQ(users[1].Address, "10.0.0.1");
}

TEST(UserTable, EmptyNamesAndRemovedSlots) {
    UserTable users;
    EXPECT_EQ(users.FindUser(Request({})), -1);
    EXPECT_EQ(users.RegisterUser(Request({"USER=ann"})), 1);
    EXPECT_EQ(users.RegisterUser(Request({"USER=bob"})), 2);
    users.RemoveUser(1);
    EXPECT_EQ(users[1].Address, "");
    // The removed slot has an empty display name, so any name that strips to empty is refused.
    EXPECT_EQ(users.RegisterUser(Request({"USER="})), -1);
    EXPECT_EQ(users.RegisterUser(Request({"USER=<i></i>"})), -1);
    // A freed name can be taken again, at the next index; the old slot is never reused.
    EXPECT_EQ(users.RegisterUser(Request({"USER=ann"})), 3);
    // No USER at all finds the lowest slot whose name is empty: the removed one.
    EXPECT_EQ(users.FindUser(Request({"X=1"})), 1);
    EXPECT_EQ(users.FindUser(Request({"USER=ann"})), 3);
}

TEST(UserTable, RefusesOnceEveryIndexIsTaken) {
    UserTable users;
    for (int i = 1; i <= UserTable::kMaxUsers; ++i) ASSERT_EQ(users.RegisterUser(Request({"USER=u" + std::to_string(i)})), i);
    EXPECT_EQ(users.RegisterUser(Request({"USER=one-too-many"})), -1);
    EXPECT_EQ(users.TopIndex(), UserTable::kMaxUsers);
    EXPECT_EQ(users.FindUser(Request({"USER=u32767"})), UserTable::kMaxUsers);
}

}  // namespace
