// The user table: everyone who has entered the room, one slot each, in the order they entered.
// Slot 0 is never used. A name is let in only when it passes the name rules (name_check.h), and
// no two people present share its unique key (normalised, case-folded) or its confusable skeleton,
// so no one can enter under a name that reads as another's. Names are stored and found exactly as
// received, still URL-encoded. A removed user's slot stays where it is, empty, and a registration
// takes the next index after the top; only once every index has been handed out does a
// registration take the lowest removed slot instead, so that removing people always makes room
// again. With every slot held, a registration is refused.
//
// Three indexes, from the name as received, the unique key and the skeleton to the slots that
// hold them, keep registering and finding as cheap with thirty thousand people as with ten, with
// exactly the answers of a scan in slot order: the lowest slot wins. They are keyed by the name's
// hash and compare the names themselves. Only RegisterUser and RemoveUser change names, which
// keeps the indexes exact. The table also counts the people present at each address, so that a
// cap on the names one address holds costs nothing to check.
#pragma once

#include "chat/name_check.h"
#include "chat/user_index.h"
#include "http/parse_request.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct ChatUser {
    // A person may have the room open in this many tabs or devices at once; a further stream ends
    // the oldest.
    static constexpr int kMaxStreams = 4;

    std::string Address;      // empty: the slot holds no user; changed with UserTable::SetAddress
    std::string UserName;
    std::string DisplayName;  // the shown name
    std::string Says;
    std::chrono::steady_clock::time_point EnteredAt;
    std::string NameKey;      // unique in the room
    std::string Skeleton;     // what the name looks like; unique in the room
    std::string KeyHash;      // of the person's key; set with UserTable::SetKeyHash
    // Since when the person, who had opened a stream, has none connected; the name is held for
    // them for a while.
    std::optional<std::chrono::steady_clock::time_point> AwaySince;
    bool EntryPending = false;  // the entry line is still to be posted
    double PostTokens = 0;      // what the user may still post at once
    std::chrono::steady_clock::time_point PostTokensAt;
    double SearchTokens = 0;    // searches the user may still make at once, from SearchTokensAt
    std::optional<std::chrono::steady_clock::time_point> SearchTokensAt;  // none: a full share
    std::chrono::steady_clock::time_point KeyStoredAt;  // when the store last heard of the key
};

class UserTable {
public:
    static constexpr int16_t kMaxUsers = 32767;
    // The entry text is cut here: it is filled into the frameset page and posted on entering.
    static constexpr size_t kMaxSaysBytes = 1000;

    // What a registration should do with a person who holds the name (or one that looks like it).
    enum class Holder {
        Keeps,      // the name stays theirs: the registration is refused
        Reclaimed,  // they have been removed; the name is free
        IsCaller,   // the caller is that person (their key): they come back under the name
    };

    // A registration that was let in; a refusal's reason is a sentence for the person.
    struct Registration {
        UserIndex user = 0;
        bool reentered = false;  // an existing user came back
    };

    static constexpr std::string_view kNameTaken = "Someone in the room already goes by that name.";
    static constexpr std::string_view kNameLookAlike = "That name looks the same as the name of someone in the room.";
    static constexpr std::string_view kRoomFull = "The room is full.";

    // `maxUsers`: the indexes to hand out, at most kMaxUsers (fewer only for tests).
    explicit UserTable(int16_t maxUsers = kMaxUsers) : maxUsers_(std::clamp<int16_t>(maxUsers, 1, kMaxUsers)), slots_(1) {}

    ChatUser& operator[](UserIndex user) { return slots_[size_t(user)]; }
    const ChatUser& operator[](UserIndex user) const { return slots_[size_t(user)]; }
    UserIndex TopIndex() const { return UserIndex(slots_.size() - 1); }
    // Every slot holds a user: a registration would be refused.
    bool Full() const { return TopIndex() >= maxUsers_ && removed_.empty(); }

    // Registers the request's USER. Each person who holds the name, or one that looks like it, is
    // asked of `judge` (with their index); without a judge every holder keeps the name. A caller
    // who is the holder comes back under the name as received now, in the same slot. A newcomer
    // is asked of `mayAdd` last, which may refuse them (with its reason).
    Result<Registration> RegisterUser(const HttpRequest& request, const std::function<Holder(UserIndex)>& judge = {},
                                      const std::function<Result<void>()>& mayAdd = {});
    // The first slot whose UserName equals the request's USER text; nullopt when none does.
    [[nodiscard]] std::optional<UserIndex> FindUser(const HttpRequest& request) const;
    // The person present whose shown name is exactly `shownName`, as the list of people offers
    // it; nullopt when no one is. A scan: it serves the rare private line, not every request.
    [[nodiscard]] std::optional<UserIndex> FindShown(std::string_view shownName) const;
    // Fails, saying why, when the name rules cannot be applied (name_check.h).
    [[nodiscard]] const Result<void>& Ready() const { return names_.Ready(); }
    // Empties the user's slot and gives back the storage of its texts.
    void RemoveUser(UserIndex user);
    // The address a present user comes from now (a reload may come from another).
    void SetAddress(UserIndex user, std::string address);
    // How many people present (away ones included) come from `address`.
    [[nodiscard]] int NamesAt(const std::string& address) const;
    // The hash of a present user's key, and the user whose key has that hash.
    void SetKeyHash(UserIndex user, std::string keyHash);
    [[nodiscard]] std::optional<UserIndex> HolderOfKey(const std::string& keyHash) const;

    // The banner's list of people (people_list.h), built again only after someone has entered,
    // come back under another spelling, or been removed: a banner then costs nothing per person.
    const std::string& PeopleListText() const;
    // How many times the list has been built: once per change, however many banners read it.
    size_t PeopleListBuilds() const { return peopleListBuilds_; }
    // Someone went away or came back (ChatUser::AwaySince): the list shows it.
    void PresenceChanged() { peopleListStale_ = true; }
    // Who is present, in a few bytes: how many, and two sums of a hash of each shown name, kept
    // as names come and go (people_list.h). The same people give the same digest in any order.
    struct PeopleDigest {
        int count = 0;
        uint32_t a = 0;
        uint32_t b = 0;
    };
    const PeopleDigest& Digest() const { return digest_; }

private:
    // Slots by the hash of a name, each set in slot order; the slots of one hash may hold other
    // names, which the lookups tell apart.
    using Index = std::unordered_map<size_t, std::set<UserIndex>>;
    using Field = std::string ChatUser::*;
    static size_t Key(std::string_view name) { return std::hash<std::string_view>{}(name); }
    // The slots whose `field` is `name`, in slot order.
    std::vector<UserIndex> Holders(const Index& index, Field field, std::string_view name) const;
    static void Add(Index& index, std::string_view name, UserIndex slot) { index[Key(name)].insert(slot); }
    static void Drop(Index& index, std::string_view name, UserIndex slot);
    // The slot a registration goes to; nullopt when every one is held.
    [[nodiscard]] std::optional<UserIndex> FreeSlot();
    void SetNames(UserIndex slot, std::string userName, CheckedName checked);
    void DropNames(UserIndex slot);
    void CountAddress(const std::string& address, int change);

    const int16_t maxUsers_;
    std::vector<ChatUser> slots_;
    Index byUserName_;
    Index byNameKey_;
    Index bySkeleton_;
    std::set<UserIndex> removed_;  // slots a user was removed from
    std::unordered_map<std::string, int> namesAt_;  // people present by address; none left: no entry
    std::unordered_map<std::string, UserIndex> byKeyHash_;
    NameChecker names_;
    PeopleDigest digest_;
    mutable std::string peopleList_;
    mutable bool peopleListStale_ = true;
    mutable size_t peopleListBuilds_ = 0;
};
