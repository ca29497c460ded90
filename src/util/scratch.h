// Working memory reused from one message to the next, so that handling a message allocates
// nothing for it once the first few have sized it. Each shard owns one (net::Shard::scratch(),
// beside the network's own buffers there), and code that runs in the shard's loop reaches it
// through scratch(); a thread that runs no shard (the control thread, the cluster's, a test
// calling a codec directly) gets one of its own on first use.
//
// Nothing in it outlives one call of its user but its capacity: a user never calls another user
// of the same part while it holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct evp_md_ctx_st;

namespace vostrel::util {

struct Scratch {
  // The JSON re-encoder's (wire/json.cpp).
  struct Reencode {
    struct Member {
      size_t keyAt;     // offset in the output of the key's opening quote
      size_t keyEnd;    // offset just past its closing quote
      size_t valueEnd;  // offset just past the member's value
      size_t sortAt;    // the key's bytes, in the output or (escaped keys) in `keys`
      size_t sortLen;
      bool sortInKeys;
    };
    std::vector<Member> members;  // members of the open objects, outermost first
    std::vector<uint32_t> order;
    std::string keys;    // unescaped keys that differ from their encoding
    std::string region;  // an object's members while they are put in order
    std::string number;  // a number being converted
    std::unique_ptr<char[]> output;
    size_t outputSize = 0;
  };
  Reencode reencode;

  // The message decoder's key being read (wire/message.cpp).
  std::string messageKey;

  // A SHA-256 context for the relay ledger's keys (server/relay_ledger.cpp), made on first use.
  struct DigestFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, DigestFree> digest;
};

// The scratch of the shard whose loop runs on this thread, else this thread's own.
Scratch& scratch();
// Makes `s` the calling thread's scratch (null: its own again) and returns the one it replaces,
// for the caller to put back. A shard's loop does this around each pass.
Scratch* useScratch(Scratch* s);

}  // namespace vostrel::util
