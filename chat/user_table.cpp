/*
 * Seats each person in a numbered slot and keeps the lookups by name, key hash and address in step
 * with the slots. RegisterUser either renames the caller in place or takes a slot from FreeSlot;
 * both ways end in SetNames, whose index and digest entries DropNames takes back. RemoveUser
 * empties a slot and keeps it for reuse. An empty Address marks a slot that nobody is in.
 */
#include "chat/user_table.h"

#include "chat/people_list.h"
#include "chat/shown_name.h"
#include "text/html.h"
#include "text/query.h"

// Refusals come before this method changes a slot. mayAdd is asked only for a new person and once
// there is room, never for a rename.
Result<UserTable::Registration> UserTable::RegisterUser(const HttpRequest& request,
                                                        const std::function<Holder(UserIndex)>& judge,
                                                        const std::function<Result<void>()>& mayAdd) {
    std::string name = GetParam(request.Params, "USER").value_or("");
    // The limit counts the bytes as received, before decoding, so "%41" counts as three.
    if (name.size() > kMaxReceivedNameBytes) return Failure{RefusalReason(NameRefusal::TooLong)};
    NameCheck check = names_.Check(StripHtml(UrlDecode(name)));
    if (!check) return Failure{RefusalReason(check.Error())};
    CheckedName& checked = *check;

    // A slot can match by key and by skeleton at once; the set has it judged once.
    std::set<UserIndex> holders;
    for (UserIndex slot : Holders(byNameKey_, &ChatUser::NameKey, checked.key)) holders.insert(slot);
    for (UserIndex slot : Holders(bySkeleton_, &ChatUser::Skeleton, checked.skeleton)) holders.insert(slot);
    std::optional<UserIndex> caller;
    for (UserIndex holder : holders) {
        const bool sameKey = slots_[size_t(holder)].NameKey == checked.key;
        // Without a judge every holder keeps its name, so any match refuses the request.
        const Holder verdict = judge ? judge(holder) : Holder::Keeps;
        if (verdict == Holder::Keeps) return Failure{sameKey ? kNameTaken : kNameLookAlike};
        if (verdict == Holder::IsCaller) caller = holder;
    }
    if (caller) {
        // DropNames goes first because it finds the old entries through the old texts, which
        // SetNames overwrites.
        DropNames(*caller);
        SetNames(*caller, std::move(name), std::move(checked));
        return Registration{*caller, true};
    }

    if (Full()) return Failure{kRoomFull};
    if (mayAdd)
        if (Result<void> may = mayAdd(); !may) return Failure{may.Error()};
    const std::optional<UserIndex> free = FreeSlot();
    if (!free) return Failure{kRoomFull};
    const UserIndex slot = *free;
    ChatUser& user = slots_[size_t(slot)];
    user = ChatUser{};
    user.Address = request.RemoteAddress;
    CountAddress(user.Address, 1);
    user.Says = std::string(CutEncoded(GetParam(request.Params, "SAYS").value_or(""), kMaxSaysBytes));
    user.EnteredAt = std::chrono::steady_clock::now();
    user.EntryPending = true;
    SetNames(slot, std::move(name), std::move(checked));
    return Registration{slot, false};
}

// Built on demand: three joins followed by two reads cost one build, at the first read.
const std::string& UserTable::PeopleListText() const {
    if (peopleListStale_) {
        peopleList_ = BuildPeopleList(*this);
        peopleListStale_ = false;
        ++peopleListBuilds_;
    }
    return peopleList_;
}

void UserTable::SetNames(UserIndex slot, std::string userName, CheckedName checked) {
    peopleListStale_ = true;
    ChatUser& user = slots_[size_t(slot)];
    user.UserName = std::move(userName);
    user.DisplayName = std::move(checked.shown);
    user.NameKey = std::move(checked.key);
    user.Skeleton = std::move(checked.skeleton);
    Add(byUserName_, user.UserName, slot);
    Add(byNameKey_, user.NameKey, slot);
    Add(bySkeleton_, user.Skeleton, slot);
    const NameHashes hashes = HashesOfName(user.DisplayName);
    // Sums do not depend on order, so a name can leave without a recount: adding A and B, then
    // dropping A, leaves count 1 and B's hashes.
    digest_.count += 1;
    digest_.a += hashes.a;
    digest_.b += hashes.b;
}

void UserTable::DropNames(UserIndex slot) {
    peopleListStale_ = true;
    const ChatUser& user = slots_[size_t(slot)];
    Drop(byUserName_, user.UserName, slot);
    Drop(byNameKey_, user.NameKey, slot);
    Drop(bySkeleton_, user.Skeleton, slot);
    const NameHashes hashes = HashesOfName(user.DisplayName);
    digest_.count -= 1;
    digest_.a -= hashes.a;
    digest_.b -= hashes.b;
}

std::optional<UserIndex> UserTable::FreeSlot() {
    // With maxUsers_ 3 and a top index of 2 this appends slot 3; the next call has to turn to
    // removed_.
    if (TopIndex() < maxUsers_) {
        slots_.emplace_back();
        return TopIndex();
    }
    if (removed_.empty()) return std::nullopt;
    const UserIndex slot = *removed_.begin();
    removed_.erase(removed_.begin());
    // Takes back the empty-name entry that RemoveUser filed for this slot.
    Drop(byUserName_, "", slot);
    return slot;
}

// Different names can share a Key, so a slot counts only if its own field equals the name.
std::vector<UserIndex> UserTable::Holders(const Index& index, Field field, std::string_view name) const {
    std::vector<UserIndex> holders;
    if (const auto slots = index.find(Key(name)); slots != index.end())
        for (UserIndex i : slots->second)
            if (slots_[size_t(i)].*field == name) holders.push_back(i);
    return holders;
}

// Compares the name as received, undecoded. A missing USER is looked up as the empty name, under
// which removed slots are filed, so the result can be a slot with nobody in it.
std::optional<UserIndex> UserTable::FindUser(const HttpRequest& request) const {
    const std::string name = GetParam(request.Params, "USER").value_or("");
    // The first holder in slot order; the hash's other names are passed over.
    if (const auto slots = byUserName_.find(Key(name)); slots != byUserName_.end())
        for (UserIndex i : slots->second)
            if (slots_[size_t(i)].UserName == name) return i;
    return std::nullopt;
}

std::optional<UserIndex> UserTable::FindShown(std::string_view shownName) const {
    for (UserIndex i = 1; i <= TopIndex(); ++i) {
        const ChatUser& user = slots_[size_t(i)];
        // A removed slot's DisplayName is empty, so without the Address test an empty shownName
        // would match it.
        if (!user.Address.empty() && user.DisplayName == shownName) return i;
    }
    return std::nullopt;
}

void UserTable::Drop(Index& index, std::string_view name, UserIndex slot) {
    const auto holders = index.find(Key(name));
    if (holders == index.end()) return;
    holders->second.erase(slot);
    // A key's entry goes with its last holder, so the index does not grow with names long gone.
    if (holders->second.empty()) index.erase(holders);
}

void UserTable::RemoveUser(UserIndex user) {
    ChatUser& person = slots_[size_t(user)];
    if (person.Address.empty()) return;
    // The indexes are cleared while the texts still exist, since those texts are the lookup keys;
    // the swaps below empty them.
    DropNames(user);
    Add(byUserName_, "", user);
    removed_.insert(user);
    CountAddress(person.Address, -1);
    if (!person.KeyHash.empty()) byKeyHash_.erase(person.KeyHash);
    // A removed slot gives its texts' storage back (clear() would keep it): slots are reused only
    // once every index has been handed out, so with people coming and going each gone person's
    // name, keys and entry greeting (up to 3 KB) would otherwise stay allocated for hours. Nothing
    // reads a removed slot's greeting.
    for (std::string* text : {&person.Address, &person.UserName, &person.DisplayName, &person.NameKey,
                              &person.Skeleton, &person.KeyHash, &person.Says})
        std::string().swap(*text);
    person.AwaySince.reset();
}

void UserTable::SetAddress(UserIndex user, std::string address) {
    ChatUser& person = slots_[size_t(user)];
    // An empty address is ignored, as storing it would make an occupied slot look removed.
    if (person.Address.empty() || address.empty() || person.Address == address) return;
    CountAddress(person.Address, -1);
    person.Address = std::move(address);
    CountAddress(person.Address, 1);
}

int UserTable::NamesAt(const std::string& address) const {
    const auto held = namesAt_.find(address);
    return held == namesAt_.end() ? 0 : held->second;
}

void UserTable::CountAddress(const std::string& address, int change) {
    // Two people at one address count 1, then 2; when both have left, the count is 0 and the entry
    // is erased.
    const int held = (namesAt_[address] += change);
    if (held <= 0) namesAt_.erase(address);
}

void UserTable::SetKeyHash(UserIndex user, std::string keyHash) {
    ChatUser& person = slots_[size_t(user)];
    if (person.Address.empty()) return;
    // The old hash leaves the index before it is overwritten; an empty keyHash leaves the person
    // with none.
    if (!person.KeyHash.empty()) byKeyHash_.erase(person.KeyHash);
    person.KeyHash = std::move(keyHash);
    if (!person.KeyHash.empty()) byKeyHash_[person.KeyHash] = user;
}

std::optional<UserIndex> UserTable::HolderOfKey(const std::string& keyHash) const {
    const auto holder = byKeyHash_.find(keyHash);
    if (holder == byKeyHash_.end()) return std::nullopt;
    return holder->second;
}
