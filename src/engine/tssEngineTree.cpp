// tssEngineTree.cpp - the editor helpers of the engine: the compiled tree as a tree view,
// and editor positions as line and column.
#include "engine/tssEngine.h"

#include "runtime/tssRoutine.h"

namespace tss {
namespace {

std::string TypeText(int32_t type) {
  std::string s = " " + AT2STR(type);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

}  // namespace

std::string TTessera::NodeText(TExpr* node) {
  switch (node->Kind) {
    case TExprKind::Array: return FormatText("array %s ", {node->Name});
    case TExprKind::Var: return FormatText("var %s : %s", {node->Name, TypeText(node->GetResType())});
    case TExprKind::Const: {
      auto* c = static_cast<TConstExpr*>(node);
      std::string value;
      try {
        value = c->Value.AsString();
      } catch (const Exception&) {
      }
      return FormatText("const %s : %s", {value, TypeText(node->GetResType())});
    }
    case TExprKind::Func: return FormatText("func %s : %s", {node->Name, TypeText(node->GetResType())});
    default: return std::string();
  }
}

void TTessera::AddTreeNode(ITreeView& view, void* parent, TExpr* node) {
  void* item = view.AddChild(parent, NodeText(node), node);
  if (node->Kind == TExprKind::Func) {
    for (TExpr* a : static_cast<TFuncExpr*>(node)->Args) AddTreeNode(view, item, a);
  } else if (node->Kind == TExprKind::Array) {
    for (TExpr* a : static_cast<TArrayExpr*>(node)->Indices) AddTreeNode(view, item, a);
  }
}

void TTessera::ShowTree(ITreeView& view) {
  if (!Tree) RaisePlain(TMsg::msgScriptNotCompiled, {});
  view.Clear();
  AddTreeNode(view, nullptr, Tree);
  // Each routine as a tree of its own after the script's: its header, then its body.
  if (const auto* routines = detail::ScriptRoutines(*this))
    for (detail::TRoutineFunc* r : *routines)
      if (r->Body) AddTreeNode(view, view.AddChild(nullptr, r->Header(), r->Body), r->Body);
  view.ExpandAll();
}

int TTessera::LineOfPos(const ITextLines& memo, int pos) {
  for (int i = 0; i < memo.Count(); ++i) {
    int len = int(memo.Line(i).size());
    if (len >= pos) return i;
    pos -= len + 2;
  }
  return -1;
}

int TTessera::ColOfPos(const ITextLines& memo, int pos) {
  for (int i = 0; i < memo.Count(); ++i) {
    int len = int(memo.Line(i).size());
    if (len >= pos) return pos;
    pos -= len + 2;
  }
  return -1;
}

}  // namespace tss
