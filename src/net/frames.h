// Building the frames the hub writes: a text frame around a payload written once, and one
// message shared by many targets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/outbound_queue.h"
#include "net/ws_frame.h"

namespace vostrel::net {

// A text frame whose payload `write(std::string&)` appends. The payload is written once, behind
// room for the longest header, which then moves up to meet it; `sizeHint` (the payload's
// expected size) lets it be written without the buffer growing.
template <class Write>
FramePtr buildTextFrame(size_t sizeHint, Write&& write) {
  constexpr size_t kRoom = 10;  // the longest unmasked header
  auto buf = std::make_shared<std::string>();
  buf->reserve(kRoom + sizeHint);
  buf->resize(kRoom);
  write(*buf);
  size_t len = buf->size() - kRoom;
  size_t h = ws::frameHeaderSize(len);
  ws::writeFrameHeader(buf->data() + kRoom - h, ws::Opcode::Text, len);
  buf->erase(0, kRoom - h);
  return buf;
}

// A text frame holding `payload`.
FramePtr makeTextFrame(std::string_view payload);

// One message for many targets that differ only in a part of it (the target): the text before
// and after that part is framed once and shared by every target's frame, which holds only its
// own part.
class SharedFrame {
 public:
  SharedFrame(std::string head, std::string tail);
  // The frame for one target, `part` being the target's text as it goes between head and tail.
  OutFrame forTarget(std::string part);

 private:
  std::string head_;
  FramePtr tail_;
  size_t framedFor_ = SIZE_MAX;  // the part length framedHead_ was built for
  FramePtr framedHead_;          // frame header and head_, for parts of that length
};

}  // namespace vostrel::net
