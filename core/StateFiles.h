#pragma once
// The files the client keeps its state in, all in its configuration directory (the working
// directory it was started in). pref.met holds the controller and proxy passwords and the others
// are the client's own lists: none of them is shared, even when that directory is.
#include <string>

inline constexpr char kPrefFileName[] = "pref.met";
inline constexpr char kServerListFileName[] = "server.met";
inline constexpr char kKnownFilesFileName[] = "known.met";
inline constexpr char kFriendsFileName[] = "friend.met";
inline constexpr char kShareDirsFileName[] = "share.dat";
// A server list fetched by "glist", before it is merged into server.met.
inline constexpr char kFetchedServerListFileName[] = "tempServer.met";

// Whether a name is a state file's, or that of a copy its saves and loads leave beside it: a
// damaged copy kept aside ("<name>.bad", "<name>.bad.<n>") or a save's temporary file
// ("<name>.tmp-" and twelve hexadecimal digits).
bool isStateFileName(const std::string& name);
