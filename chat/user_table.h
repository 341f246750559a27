// The user table: everyone who has entered the room, one slot each, in the order they entered.
// Slot 0 is never used. Shown names (decoded, markup stripped, trimmed) are unique among the
// occupied slots; names are stored and compared exactly as received, still URL-encoded. A removed
// user's slot stays where it is, empty, and a registration takes the next index after the top;
// only once every index has been handed out does a registration take the lowest removed
// slot instead, so that removing people (a gone stream, a user who never streamed) always makes
// room again. With every slot held, a registration is refused.
//
// Two indexes, from the name as received and from the shown name to the slots that hold it, keep
// registering and finding as cheap with thirty thousand people as with ten, with exactly the
// answers of a scan in slot order: the lowest slot wins. They are keyed by the name's hash and
// compare the names themselves, so no name is held twice. Only RegisterUser and RemoveUser change
// names, which keeps the indexes exact.
#pragma once

#include "chat/chunk_framing.h"
#include "server/parse_request.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct ChatUser {
    std::string Address;      // empty: the slot holds no user
    int16_t StreamIndex = 0;  // the connection slot of the user's message stream, 0 for none
    uint64_t StreamSerial = 0;  // which connection on that slot is the user's own
    std::string UserName;
    std::string DisplayName;  // the shown name
    std::string Says;
    std::chrono::steady_clock::time_point EnteredAt;
    ChunkFraming Framing;     // of the user's open stream
};

class UserTable {
public:
    static constexpr int16_t kMaxUsers = 32767;
    // The entry text is cut here: it is filled into the frameset page and posted on entering.
    static constexpr size_t kMaxSaysBytes = 1000;

    // `maxUsers`: the indexes to hand out, at most kMaxUsers (fewer only for tests).
    explicit UserTable(int16_t maxUsers = kMaxUsers) : maxUsers_(std::clamp<int16_t>(maxUsers, 1, kMaxUsers)), slots_(1) {}

    ChatUser& operator[](int index) { return slots_[size_t(index)]; }
    const ChatUser& operator[](int index) const { return slots_[size_t(index)]; }
    int16_t TopIndex() const { return int16_t(slots_.size() - 1); }
    // Every slot holds a user: a registration would be refused.
    bool Full() const { return TopIndex() >= maxUsers_ && removed_.empty(); }

    // The new user's index, or -1 when the shown name is taken, too long, or the table is full.
    // A taken name is asked of `reclaim` first, with the holder's index: when it removes the
    // holder (whose stream has gone), the name is free again.
    int16_t RegisterUser(const HttpRequest& request, const std::function<bool(int)>& reclaim = {});
    // The first slot whose UserName equals the request's USER text, or -1.
    int FindUser(const HttpRequest& request) const;
    // Empties the slot; its Says stays.
    void RemoveUser(int index);

private:
    // Slots by the hash of a name, each set in slot order; the slots of one hash may hold other
    // names, which the lookups tell apart. A name is held by one slot at most, except the empty
    // one, which every removed slot has.
    using Index = std::unordered_map<size_t, std::set<int>>;
    using Field = std::string ChatUser::*;
    static size_t Key(std::string_view name) { return std::hash<std::string_view>{}(name); }
    // The slots whose `field` is `name`, in slot order.
    std::vector<int> Holders(const Index& index, Field field, std::string_view name) const;
    static void Add(Index& index, std::string_view name, int slot) { index[Key(name)].insert(slot); }
    static void Drop(Index& index, std::string_view name, int slot);
    // The slot a registration goes to, or -1 when every one is held.
    int FreeSlot();

    const int16_t maxUsers_;
    std::vector<ChatUser> slots_;
    Index byUserName_;
    Index byDisplayName_;
    std::set<int> removed_;  // slots a user was removed from
};
