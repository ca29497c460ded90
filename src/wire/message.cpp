// The message envelope: read in one pass over the text, members picked as they come.
#include "wire/message.h"

#include <charconv>

#include "util/scratch.h"

namespace vostrel::wire {

namespace {

enum class Field { None, Type, Data, TargetPeer, NetworkName, FromPeerId };

struct FieldKey {
  std::string_view exact;
  std::string_view folded;  // exact, in lower case
  Field field;
};

constexpr FieldKey kFields[] = {
    {"type", "type", Field::Type},
    {"data", "data", Field::Data},
    {"targetPeerId", "targetpeerid", Field::TargetPeer},
    {"networkName", "networkname", Field::NetworkName},
    {"fromPeerId", "frompeerid", Field::FromPeerId},
};

// The field that the (unescaped) key fills: by exact equality first, else under Unicode simple
// case folding. The only non-ASCII characters that fold to ASCII letters are U+212A KELVIN SIGN
// (k) and U+017F LATIN SMALL LETTER LONG S (s); any other makes a key that matches no field.
Field fieldOf(std::string_view key) {
  for (const FieldKey& f : kFields) {
    if (key == f.exact) return f.field;
  }
  char folded[12];  // as long as the longest field name
  size_t n = 0;
  for (size_t i = 0; i < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    char f;
    if (c < 0x80) {
      f = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      f = 'k';
      i += 3;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      f = 's';
      i += 2;
    } else {
      return Field::None;
    }
    if (n == sizeof folded) return Field::None;
    folded[n++] = f;
  }
  for (const FieldKey& f : kFields) {
    if (std::string_view(folded, n) == f.folded) return f.field;
  }
  return Field::None;
}

}  // namespace

namespace {

// Decoding state reused from one message to the next: the reader's key buffer.
std::string& keyBuffer() { return util::scratch().messageKey; }

bool decodeFields(std::string_view bytes, inboundMessage& out) {
  Reader r(bytes);
  if (r.consumeNull()) return r.atEnd();
  if (!r.consume('{')) return false;
  if (r.consume('}')) return r.atEnd();
  std::string& key = keyBuffer();
  do {
    if (!r.readString(key) || !r.consume(':')) return false;
    std::string* text = nullptr;
    switch (fieldOf(key)) {
      case Field::None:
        if (!r.skipValue(1)) return false;
        continue;
      case Field::Data:
        out.DataJson.clear();
        if (!r.reencodeValue(1, out.DataJson)) return false;
        continue;
      case Field::Type:
        text = &out.Type;
        break;
      case Field::TargetPeer:
        text = &out.TargetPeer;
        break;
      case Field::NetworkName:
        text = &out.NetworkName;
        break;
      case Field::FromPeerId:
        text = &out.FromPeerId;
        break;
    }
    // A text field takes a string; null keeps what it held; anything else fails the message.
    if (!r.consumeNull() && !r.readString(*text)) return false;
  } while (r.consume(','));
  return r.consume('}') && r.atEnd();
}

}  // namespace

bool decodeInbound(std::string_view bytes, inboundMessage& out, bool buildData) {
  out.Type.clear();
  out.Data = nullptr;
  out.DataJson.clear();
  out.TargetPeer.clear();
  out.NetworkName.clear();
  out.FromPeerId.clear();
  if (!decodeFields(bytes, out)) return false;
  if (out.DataJson.empty()) out.DataJson = "null";
  if (buildData && !decode(out.DataJson, out.Data)) return false;
  return true;
}

namespace {

void encodeFront(const outboundMessage& m, std::string& out) {
  out.reserve(out.size() + 96 + m.Type.size() + m.FromPeerId.size() + m.TargetPeer.size() +
              m.NetworkName.size() + m.DataJson.size());
  out += "{\"type\":";
  encodeString(m.Type, out);
  out += ",\"data\":";
  if (m.DataJson.empty()) {
    encode(m.Data, out);
  } else {
    out += m.DataJson;
  }
  out += ",\"fromPeerId\":";
  encodeString(m.FromPeerId, out);
}

}  // namespace

void encodeOutbound(const outboundMessage& m, std::string& out) {
  encodeFront(m, out);
  if (!m.TargetPeer.empty()) {
    out += ",\"targetPeerId\":";
    encodeString(m.TargetPeer, out);
  }
  encodeOutboundTail(m, out);
}

void encodeOutboundHead(const outboundMessage& m, std::string& out) {
  encodeFront(m, out);
  out += ",\"targetPeerId\":";
}

void encodeOutboundTail(const outboundMessage& m, std::string& out) {
  out += ",\"networkName\":";
  encodeString(m.NetworkName, out);
  out += ",\"timestamp\":";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, m.Timestamp).ptr);
  out += '}';
}

}  // namespace vostrel::wire
