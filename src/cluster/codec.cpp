/*
 * Translates cluster messages to and from bytes: a fixed header, then a body whose layout depends
 * on the kind, with little-endian integers and length-prefixed text. encode and encodeSnapshot
 * leave the sequence number and the MAC flag at zero, and seal fills them in afterwards. decode
 * checks the header, opens the MAC when one is used, then reads field by field and requires the
 * body to end exactly at the last byte. Fields carry no tags, so the writing and reading sides
 * must change together.
 */
#include "cluster/codec.h"

#include <cstring>

#include "wire/json.h"

namespace vostrel::cluster {

namespace {

// decode accepts only this number, so raising it makes nodes with the old and new layouts refuse
// each other's messages as malformed.
constexpr uint8_t kFormat = 2;
constexpr uint8_t kHasMac = 1;
// Two bytes of magic, then format, kind and flags make 5, and the sender id takes the next 16.
// seal writes at this offset, so it must follow any change to Writer::header.
constexpr size_t kSeqOffset = 21;

// Appends to a string it borrows. Integers go out lowest byte first whatever the host's order:
// u32(258) writes 02 01 00 00.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void peer(const PeerId& id) { id.appendTo(out_); }
  void raw(std::string_view s) { out_.append(s); }
  void header(Kind kind, const NodeId& sender) {
    out_.append("VC", 2);
    u8(kFormat);
    u8(static_cast<uint8_t>(kind));
    u8(0);  // flags: seal() sets the MAC bit
    out_.append(reinterpret_cast<const char*>(sender.data()), sender.size());
    u64(0);  // the sequence number, set by seal()
  }

 private:
  std::string& out_;
};

// Walks over bytes it borrows, which must outlive it. Each read checks what is left before
// touching it and returns false when short; callers chain reads with && so that the first failure
// stops the rest.
class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}
  bool u8(uint8_t& v) {
    if (end_ - p_ < 1) return false;
    v = static_cast<uint8_t>(*p_++);
    return true;
  }
  bool flag(bool& v) {
    uint8_t b;
    // Only 0 and 1 are accepted, so a flag has a single encoding.
    if (!u8(b) || b > 1) return false;
    v = b == 1;
    return true;
  }
  bool u32(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    // Going through uint8_t matters where char is signed: a byte FF would otherwise widen to
    // FFFFFFFF and spoil the higher bytes.
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(p_[i])) << (8 * i);
    p_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (end_ - p_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<uint8_t>(p_[i])) << (8 * i);
    p_ += 8;
    return true;
  }
  bool i64(int64_t& v) {
    uint64_t u;
    if (!u64(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool text(std::string& s) {
    uint32_t n;
    // The length is checked against the bytes left before assigning, so a huge claimed length
    // fails without allocating.
    if (!u32(n) || static_cast<size_t>(end_ - p_) < n) return false;
    s.assign(p_, n);
    p_ += n;
    return true;
  }
  bool peer(PeerId& id) {
    if (end_ - p_ < static_cast<ptrdiff_t>(PeerId::kDigits)) return false;
    auto parsed = PeerId::parse(std::string_view(p_, PeerId::kDigits));
    if (!parsed) return false;
    id = *parsed;
    p_ += PeerId::kDigits;
    return true;
  }
  bool bytes(uint8_t* to, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    std::memcpy(to, p_, n);
    p_ += n;
    return true;
  }
  bool bytes(std::string& to, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    to.assign(p_, n);
    p_ += n;
    return true;
  }
  bool atEnd() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
};

// One well-formed JSON text.
bool wellFormed(std::string_view json) {
  wire::Reader r(json);
  return r.skipValue(0) && r.atEnd();
}

// Looks at the first byte only, so leading whitespace fails and the rest is not judged; callers
// pair it with a full check.
bool isObject(std::string_view json) { return !json.empty() && json.front() == '{'; }

// A JSON object exactly as the hub stores a peer's data (compact, keys ascending): what is
// merged into "peer-discovered" payloads must be in that form.
bool canonicalObject(std::string_view json) {
  // Text in another form is refused, not repaired: its re-encoding must equal the input byte for
  // byte.
  if (!isObject(json)) return false;
  std::string again;
  again.reserve(json.size());
  return wire::reencode(json, again) && again == json;
}

// `from` and `count` must lie within p.networks. Null data is written as empty text, which decode
// turns back into null.
void writeSnapshotPeer(Writer& w, const SnapshotPeer& p, size_t from, size_t count) {
  w.peer(p.id);
  w.i64(p.stamp);
  w.u8(p.isHub ? 1 : 0);
  // The record goes with the peer's first part; a continuation carries networks only. An owned
  // id's record (2 | 1) ends with its owner's digest.
  bool first = from == 0;
  bool owned = first && !p.holder.empty();
  w.u8(first ? (owned ? 3 : 1) : 0);
  if (first) w.text(p.data ? std::string_view(*p.data) : std::string_view());
  // Written without a length, so the holder must be exactly the kHolderSize bytes decode takes.
  if (owned) w.raw(p.holder);
  w.u32(static_cast<uint32_t>(count));
  for (size_t i = from; i < from + count; ++i) w.text(p.networks[i]);
}

}  // namespace

std::string encode(const Message& m) {
  std::string out;
  out.reserve(kHeaderSize + 64 + m.network.size() + m.json.size() + m.from.size() +
              m.target.size());
  Writer w(out);
  w.header(m.kind, m.sender);
  switch (m.kind) {
    case Kind::Heartbeat:
      w.u64(m.version);
      w.i64(m.stamp);
      w.u64(m.peers);
      break;
    case Kind::Admit:
      w.u64(m.version);
      w.peer(m.peer);
      w.i64(m.stamp);
      // No flag announces the holder. decode infers it from bytes remaining, which works only
      // while it is the last field.
      if (!m.holder.empty()) w.raw(m.holder);
      break;
    case Kind::Announce:
      w.u64(m.version);
      w.peer(m.peer);
      w.i64(m.stamp);
      // Bit 1 is isHub and bit 2 hubFlag; both together make 3, the highest value decode accepts.
      w.u8((m.isHub ? 1 : 0) | (m.hubFlag ? 2 : 0));
      w.text(m.network);
      w.text(m.json);
      break;
    case Kind::LeaveNetwork:
      w.u64(m.version);
      w.peer(m.peer);
      w.i64(m.stamp);
      w.text(m.network);
      w.u8(m.told ? 1 : 0);
      w.text(m.json);
      w.i64(m.timestamp);
      break;
    // The told flag comes before the network here but after it in LeaveNetwork; decode mirrors
    // both orders.
    case Kind::Left:
      w.u64(m.version);
      w.peer(m.peer);
      w.i64(m.stamp);
      w.u8(m.told ? 1 : 0);
      w.text(m.network);
      w.text(m.json);
      w.i64(m.timestamp);
      break;
    case Kind::Goodbye:
      w.u64(m.version);
      w.peer(m.peer);
      w.i64(m.stamp);
      w.u8(m.told ? 1 : 0);
      w.text(m.from);
      w.text(m.network);
      w.text(m.json);
      w.i64(m.timestamp);
      break;
    case Kind::Signal:
      w.text(m.target);
      w.text(m.network);
      w.text(m.json);
      break;
    case Kind::SyncRequest:
      w.u64(m.nonce);
      break;
    case Kind::SyncChunk:
      // Built by encodeSnapshot.
      break;
  }
  return out;
}

// Chunks are numbered from 0 and share one version and nonce. A peer with many networks may span
// chunks, its later parts repeating id, stamp and hub flag. With no peers there is still one
// chunk, empty and marked last.
std::vector<std::string> encodeSnapshot(const NodeId& sender, uint64_t version,
                                        const std::vector<SnapshotPeer>& peers, size_t limit,
                                        uint64_t nonce) {
  std::vector<std::string> chunks;
  std::string cur;
  uint32_t count = 0;
  size_t countAt = 0;
  // The peer count is not known yet, so its offset is kept for close() to patch. The last flag is
  // the byte just before it.
  auto open = [&] {
    cur.clear();
    Writer w(cur);
    w.header(Kind::SyncChunk, sender);
    w.u64(version);
    w.u64(nonce);
    w.u32(static_cast<uint32_t>(chunks.size()));
    w.u8(0);  // last: set on the final chunk
    countAt = cur.size();
    w.u32(0);  // peers in this chunk
    count = 0;
  };
  auto close = [&] {
    for (int i = 0; i < 4; ++i)
      cur[countAt + static_cast<size_t>(i)] = static_cast<char>(count >> (8 * i));
    chunks.push_back(std::move(cur));
  };
  open();
  for (const auto& p : peers) {
    // A peer's parts: its record and as many networks as fit, then its other networks.
    size_t next = 0;
    while (true) {
      size_t room = limit > cur.size() ? limit - cur.size() : 0;
      // Must equal what writeSnapshotPeer writes besides networks: id, stamp, hub flag, part byte
      // and network count, plus the data with its length and the holder in the first part.
      size_t fixed = PeerId::kDigits + 8 + 1 + 1 + 4 +
                     (next == 0 ? 4 + (p.data ? p.data->size() : 0) + p.holder.size() : 0);
      // With 100 bytes of room, 40 fixed and networks of 26 bytes, two fit (40 + 30 + 30 = 100)
      // and the third waits for the next pass.
      size_t n = 0, used = fixed;
      while (next + n < p.networks.size() && used + 4 + p.networks[next + n].size() <= room) {
        used += 4 + p.networks[next + n].size();
        ++n;
      }
      bool nothingFits = used > room || (n == 0 && next < p.networks.size());
      // Requiring count > 0 prevents an endless loop: a freshly opened chunk has count 0, so the
      // next pass writes something even when it is over the limit.
      if (nothingFits && count > 0) {  // a fresh chunk holds it
        close();
        open();
        continue;
      }
      // Alone in its chunk and still too large: one network (or the record) at a time, over
      // the limit if it must be; the sender checks each chunk against the NATS limit.
      if (nothingFits && next < p.networks.size() && n == 0) n = 1;
      Writer w(cur);
      writeSnapshotPeer(w, p, next, n);
      ++count;
      // While networks remain, n is at least 1 here, so each pass advances, and from == 0 marks a
      // peer's first part only.
      next += n;
      if (next >= p.networks.size()) break;
    }
  }
  // Must come before close(), which moves `cur` away.
  cur[countAt - 1] = 1;  // the last chunk
  close();
  return chunks;
}

// `bytes` must already hold a full header. The sequence number and flag are set first so that the
// MAC step works on the final header.
void seal(std::string& bytes, uint64_t seq, const Mac* mac, std::string_view subject) {
  for (int i = 0; i < 8; ++i)
    bytes[kSeqOffset + static_cast<size_t>(i)] = static_cast<char>(seq >> (8 * i));
  if (!mac) return;
  bytes[4] = static_cast<char>(bytes[4] | kHasMac);
  mac->seal(subject, bytes, kHeaderSize);
}

// Use `m` only after Ok, as a failure can leave it partly filled. Fields that the kind does not
// carry may keep values from an earlier message.
Decoded decode(std::string_view subject, std::string_view bytes, const Mac* mac, Message& m) {
  if (bytes.size() < kHeaderSize || bytes[0] != 'V' || bytes[1] != 'C' ||
      static_cast<uint8_t>(bytes[2]) != kFormat)
    return Decoded::Malformed;
  uint8_t flags = static_cast<uint8_t>(bytes[4]);
  bool hasMac = (flags & kHasMac) != 0;
  if ((flags & ~kHasMac) != 0) return Decoded::Malformed;
  // Both sides must agree: a node with a MAC key refuses unsealed messages, and one without
  // refuses sealed ones.
  if (hasMac != (mac != nullptr)) return Decoded::BadMac;
  // Declared outside the block because `bytes`, and the Reader over it, may point into it until
  // the return.
  std::string clear;
  if (mac) {
    if (bytes.size() < kHeaderSize + Mac::kSize) return Decoded::BadMac;
    clear.assign(bytes);
    if (!mac->open(subject, clear, kHeaderSize)) return Decoded::BadMac;
    bytes = clear;
  }
  Reader r(bytes.substr(3));
  uint8_t kind = 0, ignoredFlags = 0;
  if (!r.u8(kind) || !r.u8(ignoredFlags) || !r.bytes(m.sender.data(), m.sender.size()) ||
      !r.u64(m.seq))
    return Decoded::Malformed;
  m.kind = static_cast<Kind>(kind);
  m.snapshot.clear();
  bool ok = false;
  switch (m.kind) {
    case Kind::Heartbeat:
      ok = r.u64(m.version) && r.i64(m.stamp) && r.u64(m.peers);
      break;
    case Kind::Admit:
      m.holder.clear();
      // Either nothing follows the stamp or exactly a holder does; any other length fails here or
      // at the final atEnd().
      ok = r.u64(m.version) && r.peer(m.peer) && r.i64(m.stamp) &&
           (r.atEnd() || r.bytes(m.holder, kHolderSize));
      break;
    case Kind::Announce: {
      uint8_t f = 0;
      ok = r.u64(m.version) && r.peer(m.peer) && r.i64(m.stamp) && r.u8(f) && f <= 3 &&
           r.text(m.network) && r.text(m.json) && !m.network.empty() &&
           (m.json.empty() || canonicalObject(m.json));
      m.isHub = (f & 1) != 0;
      m.hubFlag = (f & 2) != 0;
      break;
    }
    case Kind::LeaveNetwork:
      // The JSON must be an object only when told is set; otherwise it is read without being
      // checked.
      ok = r.u64(m.version) && r.peer(m.peer) && r.i64(m.stamp) && r.text(m.network) &&
           r.flag(m.told) && r.text(m.json) && r.i64(m.timestamp) &&
           (!m.told || (isObject(m.json) && wellFormed(m.json)));
      break;
    case Kind::Left:
      ok = r.u64(m.version) && r.peer(m.peer) && r.i64(m.stamp) && r.flag(m.told) &&
           r.text(m.network) && r.text(m.json) && r.i64(m.timestamp) &&
           (!m.told || (isObject(m.json) && wellFormed(m.json)));
      break;
    case Kind::Goodbye:
      ok = r.u64(m.version) && r.peer(m.peer) && r.i64(m.stamp) && r.flag(m.told) &&
           r.text(m.from) && r.text(m.network) && r.text(m.json) && r.i64(m.timestamp) &&
           (m.json.empty() || wellFormed(m.json));
      break;
    case Kind::Signal:
      ok = r.text(m.target) && r.text(m.network) && r.text(m.json) && isObject(m.json) &&
           wellFormed(m.json);
      break;
    case Kind::SyncRequest:
      ok = r.u64(m.nonce);
      break;
    case Kind::SyncChunk: {
      uint32_t count = 0;
      ok = r.u64(m.version) && r.u64(m.nonce) && r.u32(m.chunk) && r.flag(m.last) && r.u32(count);
      // `count` comes from the message and is not used to reserve memory; a false count fails as
      // soon as the bytes run out.
      for (uint32_t i = 0; ok && i < count; ++i) {
        SnapshotPeer p;
        uint8_t part = 0;
        uint32_t networks = 0;
        std::string data;
        // Part 0 is a continuation with no data, 1 a record and 3 a record with a holder. A 2
        // would be a holder without its record and is refused.
        ok = r.peer(p.id) && r.i64(p.stamp) && r.flag(p.isHub) && r.u8(part) &&
             (part == 0 || part == 1 || part == 3) && (part == 0 || r.text(data)) &&
             (part != 3 || r.bytes(p.holder, kHolderSize)) && r.u32(networks);
        if (ok && !data.empty()) {
          ok = canonicalObject(data);
          p.data = std::make_shared<const std::string>(std::move(data));
        }
        for (uint32_t k = 0; ok && k < networks; ++k) {
          std::string network;
          ok = r.text(network) && !network.empty();
          p.networks.push_back(std::move(network));
        }
        if (ok) m.snapshot.push_back(std::move(p));
      }
      break;
    }
    default:
      return Decoded::Malformed;
  }
  // Bytes left over after the last field make the message malformed, even when each field was read
  // well.
  return ok && r.atEnd() ? Decoded::Ok : Decoded::Malformed;
}

}  // namespace vostrel::cluster
