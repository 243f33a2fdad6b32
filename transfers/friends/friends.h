// Friends and chat: the friend list (friend.met) and the message sessions with other clients.
#pragma once
