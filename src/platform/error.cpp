/*
 * Builds immutable error nodes and reads them back. The factories put text, direct causes and an
 * optional payload into one shared node, so copies of an Error point to the same node and identity
 * is that node's address. A null node means no error, and the accessors and Is accept it.
 */
#include "platform/error.h"

namespace platform {

namespace {
// Lets message() and causes() return references even when there is no node.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr}));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, std::move(payload)}));
}

Error Error::Wrap(std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), nullptr}));
}

Error Error::Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  // A lone survivor is returned itself, so its identity and payload stay as they were.
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) text += '\n';
    text += kept[i].message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(kept), nullptr}));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  return walk([&](const Error& e) { return e.node_ == target.node_; });
}

Error Errorf(std::string_view format, const Error& cause) {
  std::string text;
  // "read: %w" with cause "eof" gives "read: eof"; a second "%w" stays as text.
  auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    text = std::string(format);
  } else {
    text.reserve(format.size() + cause.message().size());
    text.append(format.substr(0, pos));
    text.append(cause.message());
    text.append(format.substr(pos + 2));
  }
  return Error::Wrap(std::move(text), cause);
}

}  // namespace platform
