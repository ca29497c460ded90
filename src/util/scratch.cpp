#include "util/scratch.h"

#include <openssl/evp.h>

namespace vostrel::util {

namespace {
// The one per-thread variable of the hub's working memory: which scratch serves this thread.
// A pointer, so reading it costs one load and no initialisation check.
thread_local Scratch* current = nullptr;

// A thread that runs no shard: its own scratch, made on first use and freed with the thread.
[[gnu::noinline]] Scratch& own() {
  thread_local std::unique_ptr<Scratch> mine;
  if (!mine) mine = std::make_unique<Scratch>();
  current = mine.get();
  return *mine;
}
}  // namespace

void Scratch::DigestFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Scratch& scratch() {
  if (Scratch* s = current) return *s;
  return own();
}

Scratch* useScratch(Scratch* s) {
  Scratch* previous = current;
  current = s;
  return previous;
}

}  // namespace vostrel::util
