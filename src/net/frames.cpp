#include "net/frames.h"

#include <algorithm>

namespace vostrel::net {

FramePtr makeTextFrame(std::string_view payload) {
  return buildTextFrame(payload.size(), [&](std::string& out) { out.append(payload); });
}

SharedFrame::SharedFrame(std::string head, std::string tail)
    : head_(std::move(head)), tail_(std::make_shared<const std::string>(std::move(tail))) {}

OutFrame SharedFrame::forTarget(std::string part) {
  if (part.size() != framedFor_) {
    // Every part of one length shares one frame header; peer ids all have one length.
    const size_t len = head_.size() + part.size() + tail_->size();
    auto head = std::make_shared<std::string>();
    head->resize(ws::frameHeaderSize(len));
    ws::writeFrameHeader(head->data(), ws::Opcode::Text, len);
    *head += head_;
    framedHead_ = std::move(head);
    framedFor_ = part.size();
  }
  return OutFrame(framedHead_, std::move(part), tail_);
}

}  // namespace vostrel::net
