// The user table on its own: unique display names, names kept as received, removed slots that
// stay empty, and the refusal once every index is taken.
#include "chat/user_table.h"

#include "chat/people_list.h"
#include "chat/shown_name.h"
#include "text/html.h"
#include "text/query.h"

#include <gtest/gtest.h>

#include <random>

namespace {

HttpRequest Request(std::vector<std::string> params, std::string address = "10.0.0.1") {
    HttpRequest request;
    request.RemoteAddress = std::move(address);
    request.Params = std::move(params);
    return request;
}

// The index a registration gives, -1 when it is refused: the tables of cases read best so.
int Registered(UserTable& users, const HttpRequest& request, const std::function<UserTable::Holder(UserIndex)>& judge = {}) {
    const Result<UserTable::Registration> registration = users.RegisterUser(request, judge);
    return registration ? registration->user : -1;
}

// Why a registration was refused; empty when it was not.
std::string Refusal(UserTable& users, const HttpRequest& request) {
    const Result<UserTable::Registration> registration = users.RegisterUser(request);
    return registration ? std::string() : registration.Error();
}

TEST(UserTable, ShownNamesAreUniqueOnceDecodedStrippedAndTrimmed) {
    UserTable users;
    EXPECT_EQ(Registered(users, Request({"USER=Bob", "SAYS=hi"})), 1);
    const std::vector<std::pair<std::string, int>> rows = {
        {"USER=<b>Bob</b>", -1},        // strips to a name that is taken
        {"USER=%3Cb%3EBob%3C/b%3E", -1},  // the same, as a browser sends it
        {"USER=+Bob%09", -1},             // white space around it does not count
        {"USER=bob", -1},                 // case does not tell people apart
        {"USER=B%D0%BEb", -1},            // nor a Cyrillic o
        {"USER=Bobby", 2},
        {"USER=Bob+X", 3},
        {"USER=Bob%20X", -1},             // the same name in another encoding
        {"USER=Bob++X", -1},              // a run of blanks is one
    };
    for (const auto& [param, expected] : rows) EXPECT_EQ(Registered(users, Request({param})), expected) << param;
    EXPECT_EQ(users.TopIndex(), 3) << "a refused registration does not grow the table";
    EXPECT_EQ(Refusal(users, Request({"USER=bob"})), UserTable::kNameTaken);
    EXPECT_EQ(Refusal(users, Request({"USER=B%D0%BEb"})), RefusalReason(NameRefusal::MixedScripts));
    EXPECT_EQ(users[3].UserName, "Bob+X") << "the name is kept as received";
    EXPECT_EQ(users[3].DisplayName, "Bob X");
    EXPECT_EQ(users[1].Says, "hi");
    EXPECT_EQ(users[1].Address, "10.0.0.1");
}

TEST(UserTable, EmptyNamesAndRemovedSlots) {
    UserTable users;
    EXPECT_EQ(users.FindUser(Request({})), std::nullopt);
    EXPECT_EQ(Registered(users, Request({"USER=ann"})), 1);
    EXPECT_EQ(Registered(users, Request({"USER=bob"})), 2);
    users.RemoveUser(1);
    EXPECT_EQ(users[1].Address, "");
    // A name that strips to nothing is no name.
    EXPECT_EQ(Registered(users, Request({"USER="})), -1);
    EXPECT_EQ(Registered(users, Request({"USER=<i></i>"})), -1);
    // A freed name can be taken again, at the next index; the old slot is never reused.
    EXPECT_EQ(Registered(users, Request({"USER=ann"})), 3);
    // No USER at all finds the lowest slot whose name is empty: the removed one.
    EXPECT_EQ(users.FindUser(Request({"X=1"})), 1);
    EXPECT_EQ(users.FindUser(Request({"USER=ann"})), 3);
}

// Slots are reused only once every index is handed out, so whatever a removed slot keeps stays
// allocated for hours of people coming and going.
TEST(UserTable, ARemovedSlotKeepsNoStorage) {
    UserTable users;
    std::string name = "USER=";
    for (int i = 0; i < 64; ++i) name += "%E4%B8%80";  // the longest name, as a browser encodes it
    ASSERT_EQ(Registered(users, Request({name, "SAYS=" + std::string(UserTable::kMaxSaysBytes, 'x')})), 1);
    users[1].KeyHash = std::string(64, 'a');
    users.RemoveUser(1);
    const size_t none = std::string().capacity();
    for (const std::string* text : {&users[1].Address, &users[1].UserName, &users[1].DisplayName, &users[1].NameKey,
                                    &users[1].Skeleton, &users[1].KeyHash, &users[1].Says})
        EXPECT_EQ(text->capacity(), none) << "a text of " << text->capacity() << " bytes kept";
    EXPECT_EQ(users.FindUser(Request({"USER="})), 1) << "still found as the removed slot";
}

TEST(UserTable, AHolderIsAskedWhetherTheyKeepTheNameOrAreTheCaller) {
    UserTable users;
    ASSERT_EQ(Registered(users, Request({"USER=Ann", "SAYS=hi"})), 1);
    int asked = 0;
    const auto keeps = [&](UserIndex holder) { asked = holder; return UserTable::Holder::Keeps; };
    EXPECT_EQ(Registered(users, Request({"USER=ann"}), keeps), -1);
    EXPECT_EQ(asked, 1) << "a name of the same key is the holder's";

    const Result<UserTable::Registration> back =
        users.RegisterUser(Request({"USER=%41nn"}, "10.0.0.2"), [](int) { return UserTable::Holder::IsCaller; });
    ASSERT_TRUE(back) << back.Error();
    EXPECT_EQ(back->user, 1);
    EXPECT_TRUE(back->reentered);
    EXPECT_EQ(users[1].UserName, "%41nn") << "found under the name as it came now";
    EXPECT_EQ(users.FindUser(Request({"USER=Ann"})), std::nullopt);
    EXPECT_EQ(users[1].Says, "hi") << "the rest of the person stays";

    const auto reclaim = [&](UserIndex holder) {
        users.RemoveUser(holder);
        return UserTable::Holder::Reclaimed;
    };
    EXPECT_EQ(Registered(users, Request({"USER=Ann"}), reclaim), 2);
    EXPECT_EQ(users[1].Address, "");
}

TEST(UserTable, LongNamesAreRefusedAndEntryTextsCut) {
    UserTable users;
    EXPECT_EQ(Registered(users, Request({"USER=" + std::string(65, 'a')})), -1);
    EXPECT_EQ(Registered(users, Request({"USER=<" + std::string(1100, 'x') + ">Al"})), -1)
        << "the name as received is bounded too";
    // 64 characters of two bytes each are a name of 64 characters.
    std::string accented;
    for (int i = 0; i < 64; ++i) accented += "%C3%A9";
    EXPECT_EQ(Registered(users, Request({"USER=" + accented, "SAYS=" + std::string(999, 's') + "%41"})), 1);
    EXPECT_EQ(users[1].Says, std::string(999, 's')) << "cut before an escape, never inside it";
}

// The indexes must give exactly what a scan of the slots in order gives, through any mix of
// registrations, removals and names that come back.
TEST(UserTable, FindsAndRefusesExactlyAsAScanInSlotOrder) {
    UserTable users;
    const NameChecker checker;
    const std::vector<std::string> names = {"USER=a", "USER=b", "USER=%61", "USER=", "USER=<i>a</i>", "SAYS=x"};
    std::mt19937 random(7);
    for (int step = 0; step < 3000; ++step) {
        const std::string& name = names[random() % names.size()];
        if (random() % 3 == 0 && users.TopIndex() > 0) {
            users.RemoveUser(int(1 + random() % size_t(users.TopIndex())));
            continue;
        }
        const HttpRequest request = Request({name});
        const std::string wanted = GetParam(request.Params, "USER").value_or("");
        std::optional<int> scanned;
        for (int i = 1; i <= users.TopIndex() && !scanned; ++i)
            if (users[i].UserName == wanted) scanned = i;
        ASSERT_EQ(users.FindUser(request), scanned) << "step " << step << " " << name;
        const NameCheck check = checker.Check(StripHtml(UrlDecode(wanted)));
        bool taken = !check;
        for (int i = 1; i <= users.TopIndex() && check; ++i)
            taken = taken || users[i].NameKey == check->key || users[i].Skeleton == check->skeleton;
        const int top = users.TopIndex();
        ASSERT_EQ(Registered(users, request), taken ? -1 : top + 1) << "step " << step << " " << name;
    }
}

TEST(PeopleList, AFullRoomOfTheLongestNamesStaysUnderItsBound) {
    UserTable users;
    // Each name escapes to the whole 240 bytes a name may take: quotes, six bytes each, and six
    // digits that keep it unique.
    for (int i = 1; i <= UserTable::kMaxUsers; ++i)
        ASSERT_EQ(Registered(users, Request({"USER=" + std::string(39, '"') + std::to_string(100000 + i)})), i);
    const std::string list = PeopleList(users);
    EXPECT_GT(list.size(), size_t(15) << 20);
    EXPECT_LT(list.size(), kMaxListBytes);
}

TEST(UserTable, RefusesOnceEveryIndexIsTaken) {
    UserTable users;
    for (int i = 1; i <= UserTable::kMaxUsers; ++i) ASSERT_EQ(Registered(users, Request({"USER=u" + std::to_string(i)})), i);
    EXPECT_EQ(Registered(users, Request({"USER=one-too-many"})), -1);
    EXPECT_EQ(users.TopIndex(), UserTable::kMaxUsers);
    EXPECT_EQ(users.FindUser(Request({"USER=u32767"})), UserTable::kMaxUsers);
}

// Removing people must always make room again, or registrations alone fill the room for good.
TEST(UserTable, OnceEveryIndexIsHandedOutRemovedSlotsAreTakenLowestFirst) {
    UserTable users;
    for (int i = 1; i <= UserTable::kMaxUsers; ++i) ASSERT_EQ(Registered(users, Request({"USER=u" + std::to_string(i)})), i);
    users.RemoveUser(500);
    users.RemoveUser(7);
    EXPECT_EQ(Registered(users, Request({"USER=new", "SAYS=hi"}, "10.0.0.9")), 7);
    EXPECT_EQ(users[7].UserName, "new");
    EXPECT_EQ(users[7].Says, "hi") << "nothing of the removed user stays";
    EXPECT_FALSE(users[7].AwaySince);
    EXPECT_EQ(users.FindUser(Request({"USER=new"})), 7);
    EXPECT_EQ(users.FindUser(Request({"USER="})), 500) << "the other removed slot still has an empty name";
    EXPECT_EQ(Registered(users, Request({"USER=u8"})), -1) << "a name still held stays refused";
    EXPECT_EQ(Registered(users, Request({"USER=later"})), 500);
    EXPECT_EQ(Registered(users, Request({"USER=one-too-many"})), -1);
    EXPECT_EQ(users.TopIndex(), UserTable::kMaxUsers);
}

}  // namespace

namespace {

// The list is built again for every change and only then: banners between changes read the kept one.
TEST(PeopleList, IsBuiltOnceForEachEntryRemovalNewSpellingAndChangeOfPresence) {
    UserTable users;
    const auto line = [](const std::string& name) { return "\t<option value=\"" + name + "\">" + name + "\r\n"; };
    // Reads the list as `banners` banners would, and says how many times it was built meanwhile.
    const auto buildsFor = [&](const std::string& expected, int banners = 3) {
        const size_t before = users.PeopleListBuilds();
        for (int i = 0; i < banners; ++i) EXPECT_EQ(PeopleList(users), expected);
        return users.PeopleListBuilds() - before;
    };
    EXPECT_EQ(buildsFor(""), 1u);
    ASSERT_EQ(Registered(users, Request({"USER=Ann"})), 1);
    ASSERT_EQ(Registered(users, Request({"USER=Bob"})), 2);
    EXPECT_EQ(buildsFor(line("Ann") + line("Bob")), 1u) << "two entries, one build";
    ASSERT_EQ(Registered(users, Request({"USER=%3Cb%3E"})), -1);
    ASSERT_EQ(Registered(users, Request({"USER=ann"})), -1);
    EXPECT_EQ(buildsFor(line("Ann") + line("Bob")), 0u) << "a refused entry changes nothing";
    ASSERT_EQ(Registered(users, Request({"USER=ANN"}), [](int) { return UserTable::Holder::IsCaller; }), 1);
    EXPECT_EQ(buildsFor(line("ANN") + line("Bob")), 1u);
    users.RemoveUser(2);
    EXPECT_EQ(buildsFor(line("ANN")), 1u);
    users.PresenceChanged();
    EXPECT_EQ(buildsFor(line("ANN")), 1u) << "someone going away or coming back builds it again";
}

}  // namespace
