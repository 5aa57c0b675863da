// Slow, independent pieces of work on threads of their own, as many at once as the
// machine has room for.
#pragma once

#include <cstddef>
#include <functional>

namespace torbixd {

// How many of nWanted pieces that each take nBytesEach of memory may run at once: no more
// than the cores this process may use, nor than the memory the kernel calls available
// holds; at least one, so that a piece refused its memory says so itself.
std::size_t PiecesAtOnce(std::size_t nWanted, std::size_t nBytesEach);

// Runs fnPiece(0) ... fnPiece(nPieces - 1), up to nAtOnce of them at a time, the calling
// thread one of those that run them; returns when all have returned.
void RunSideBySide(std::size_t nPieces, std::size_t nAtOnce,
                   const std::function<void(std::size_t)>& fnPiece);

} // namespace torbixd
