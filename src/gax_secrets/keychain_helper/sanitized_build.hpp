// Whether this build runs under a sanitizer (GAX_KEYCHAIN_SANITIZED, 0 or 1): its runtime then owns
// the allocator (the helper's wiping free stands aside, freed blocks are held back for a while) and
// keeps frames on stacks of its own, whose checks stand in the way of a stack wipe's.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GAX_KEYCHAIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define GAX_KEYCHAIN_SANITIZED 1
#endif
#endif
#ifndef GAX_KEYCHAIN_SANITIZED
#define GAX_KEYCHAIN_SANITIZED 0
#endif
