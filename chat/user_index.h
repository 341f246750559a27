// UserIndex: a person's place in the user table (user_table.h), from 1 to UserTable::kMaxUsers;
// 0 or below for nobody. It is not a connection's slot: a connection is a SlotRef.
#pragma once

using UserIndex = int;
