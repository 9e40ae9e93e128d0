// The launcher's routes on the local server: the control endpoints, the game's files from
// the content store, promotion of a pending content set on the index page, which is served
// with the page script. Requests that name a host other than the loopback address, or that a
// browser marks as sent by a page of another site, are refused with 403 before anything else.
// Called concurrently from every connection thread; copies share the index page's cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/copy_proof.h"
#include "app/page_script.h"
#include "http/answer.h"

namespace tw {

class content;
class updateState;

class handler {
 public:
  // Both must outlive the handler (in the launcher they live to the end of the process).
  // `proof` is what the proof endpoint answers with (copy_proof.h); without a key it answers
  // 503 and proves nothing. `script` is the page script inserted into the index page (tests
  // give another one; it must outlive the handler and its copies).
  handler(content& store, updateState& state, CopyProof proof = {}, std::string_view script = pageScript);

  Answer operator()(const Request& req) const;

 private:
  // The endpoints that answer every method: `/__alive`, `/__gone`, `/__check`, `/__update`,
  // `/__tamblewick` and the proof. False, with `a` untouched, for any other cleaned path.
  bool answerControl(const std::string& path, std::string_view target, Answer& a) const;
  // `/__proof?c=CHALLENGE`: 200 with the answer of copy_proof.h, 400 for a query that is not
  // exactly "c=" and 64 lowercase hexadecimal digits, 503 when there is no key.
  void answerProof(std::string_view target, Answer& a) const;
  // A GET or HEAD of a game file by its cleaned path ("/" is the index page, which promotes a
  // pending set first and gets the page script).
  void serveGameFile(const Request& req, const std::string& path, Answer& a) const;

  content& store_;
  updateState& state_;
  const CopyProof proof_;
  std::shared_ptr<PageCache> pages_;
};

}  // namespace tw
