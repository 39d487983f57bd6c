// register_probe.cpp - the measurement behind the choice of the lowered form's shape: the
// inner loop of bench/programs/loop_arith ("for j := 1 to n2 do s := (s + i * j) mod
// 1000003") run as a compact typed instruction list (slot indexes into the variables'
// storage, a constant pool, one dispatch loop, one error handler that finds the failing
// instruction's node) over the same Variant storage and the same kernels (runtime/
// tssOps.h) as the closures. Not a backend: it covers this loop's four operations only.
//
//   register_probe ROUNDS    prints s after ROUNDS rounds (i = 3000, as the program's
//                            last outer round)
//
// bench/callgrind_loops.sh reads instructions per round of the closures; run this under
// valgrind --tool=callgrind at two ROUNDS and divide the difference the same way:
//   (Ir(big) - Ir(small)) / (big - small).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/tssVariant.h"
#include "runtime/tssOps.h"

namespace {

using tss::Variant;

// A stop request, looked at once per round as the closures' loops look at theirs.
std::atomic<bool> gStop{false};

// One instruction: its operation, the slots it reads and writes (variables and
// temporaries alike), and the node its errors belong to.
enum class TOp : uint8_t { MulInt, AddInt, ModIntConst, ForStep, End };
struct TInstr {
  TOp op;
  uint8_t dst, a, b;  // slot indexes; b is a constant-pool index for ModIntConst
  int16_t target;     // ForStep: the instruction a round starts at
  uint16_t node;      // the error's node, in the program's node table
};

struct TProgram {
  std::vector<TInstr> code;
  std::vector<tss::ops::TConstDivisor> divisors;
  std::vector<const char*> nodes;  // positions, as names here
};

// Runs code over slots until End; an error stops at the failing instruction, and the one
// handler positions it by the instruction's node.
int Run(const TProgram& p, Variant* slots, int32_t end) {
  const TInstr* pc = p.code.data();
  static const void* const kLabels[] = {&&MulInt, &&AddInt, &&ModIntConst, &&ForStep, &&End};
  try {
#define NEXT goto* kLabels[size_t((++pc)->op)]
    goto* kLabels[size_t(pc->op)];
  MulInt:
    slots[pc->dst] = tss::ops::TMul::Int(slots[pc->a].RawInt(), slots[pc->b].RawInt());
    NEXT;
  AddInt:
    slots[pc->dst] = tss::ops::TAdd::Int(slots[pc->a].RawInt(), slots[pc->b].RawInt());
    NEXT;
  ModIntConst:
    slots[pc->dst] = tss::ops::TMod::ByConst(p.divisors[pc->b], slots[pc->a].RawInt());
    NEXT;
  ForStep: {
    const int32_t j = slots[pc->dst].RawInt();
    if (gStop.load(std::memory_order_relaxed)) [[unlikely]]
      throw std::runtime_error("stopped");
    if (j < end) {
      slots[pc->dst] = j + 1;
      pc = p.code.data() + pc->target;
      goto* kLabels[size_t(pc->op)];
    }
    NEXT;
  }
  End:
    return 0;
#undef NEXT
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error at %s: %s\n", p.nodes[pc->node], e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t rounds = argc > 1 ? int32_t(std::atoi(argv[1])) : 25000;
  // Slots: 0 s, 1 i, 2 j, 3 the temporary.
  Variant slots[4] = {Variant(int32_t(0)), Variant(int32_t(3000)), Variant(int32_t(1)), Variant(int32_t(0))};
  TProgram p;
  p.divisors.emplace_back(1000003);
  p.nodes = {"*", "+", "mod", "for"};
  p.code = {
      {TOp::MulInt, 3, 1, 2, 0, 0},       // t := i * j
      {TOp::AddInt, 3, 0, 3, 0, 1},       // t := s + t
      {TOp::ModIntConst, 0, 3, 0, 0, 2},  // s := t mod 1000003
      {TOp::ForStep, 2, 0, 0, 0, 3},      // j := j + 1, next round while j <= end
      {TOp::End, 0, 0, 0, 0, 3},
  };
  if (rounds < 1) return 2;
  const int rc = Run(p, slots, rounds);
  std::printf("%d\n", slots[0].RawInt());
  return rc;
}
