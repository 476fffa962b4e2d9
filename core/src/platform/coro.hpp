#pragma once
// Coroutine rules for g++ 12, which every coroutine of the code base follows (the places
// that look odd for it say "see platform/coro.hpp"):
//
// - No temporaries inside a co_await expression: g++ 12 may destroy them twice or too
//   early (a conditional's temporary, a braced argument, an awaitable built in place).
//   Name the argument, or the awaitable, in a local first, then co_await it.
// - No braced initialisers of aggregates inside a coroutine body: build such values in
//   a plain function and call it.
// - No variables declared in a switch case of a coroutine, unless the case is a braced
//   block; a pass's handling with its own locals goes into a plain function or lambda.
// - Aggregates passed to a coroutine by reference may lose a reference member: fill
//   them member by member and pass them by name.
// - At -O2 g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete;
//   CMake turns -Wmismatched-new-delete off once for every target.
