#pragma once
// Limits of the client-to-client protocol that both ends of a transfer keep alike: the downloader
// in what it asks for, the uploader in what it sends, the receiver in what it takes.
#include <cstdint>

namespace PeerProtocol {

// The largest range one data block (0x46) carries: a downloader asks a source for no more at
// once, an uploader sends no more in one block, and a longer block is refused as its opcode
// arrives.
constexpr int64_t kMaxBlock = 180 * 1024;
// A data block's frame before its bytes: opcode, file hash, u32 start, u32 end.
constexpr int kBlockHeader = 1 + 16 + 4 + 4;

}  // namespace PeerProtocol
