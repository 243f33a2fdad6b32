#pragma once
// The console handlers of the friend list: list the friends, browse a friend's shared directories
// and files (and fetch one of them), add the user of a peer connection, remove a friend. No
// command word binds them; each runs on the task thread with the whole command line.

class FriendList;
class MessageQ;
class Servant;

// Without arguments: the friends, paged. "f": friend f's directories (paged), "f r" asks for them
// again; "f d": directory d's files (paged), "f d r" asks for them again; "f d n" downloads file n
// (posted on the queue). It pages through the console given.
void cmdViewFriends(Servant& console, FriendList& friends, MessageQ& queue, char* line);
// The user of the n-th peer connection becomes a friend.
void cmdAddFriend(FriendList& friends, char* line);
// Removes the n-th friend.
void cmdRemoveFriend(FriendList& friends, char* line);
