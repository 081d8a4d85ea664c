/*
 * Implements a batch ticket's locked accessors, its completion steps and its comparison. One mutex
 * guards the fields; an accessor holds it for a single read or write and hands out a copy, not a
 * reference. A completer moves the ticket through mark_submitted and then complete or fail, while
 * readers poll is_done or block in wait, which the completion flag wakes, not the mutex.
 */
#include "orvel/llm/batch_types.hpp"

#include <utility>

namespace orvel::llm {

std::string_view batch_status_value(BatchStatus status) {
  switch (status) {
    case BatchStatus::QUEUED:
      return "queued";
    case BatchStatus::SUBMITTED:
      return "submitted";
    case BatchStatus::COMPLETED:
      return "completed";
    case BatchStatus::FAILED:
      return "failed";
  }
  // Reached only by a number cast to BatchStatus that matches none of the four cases.
  return "<invalid BatchStatus>";
}

BatchTicket::BatchTicket(std::string custom_id) { fields_.custom_id = std::move(custom_id); }

std::string BatchTicket::custom_id() const {
  std::lock_guard lk(mu_);
  return fields_.custom_id;
}

BatchStatus BatchTicket::status() const {
  std::lock_guard lk(mu_);
  return fields_.status;
}

std::optional<std::string> BatchTicket::batch_id() const {
  std::lock_guard lk(mu_);
  return fields_.batch_id;
}

std::optional<LLMResponse> BatchTicket::result() const {
  std::lock_guard lk(mu_);
  return fields_.result;
}

std::optional<std::string> BatchTicket::error() const {
  std::lock_guard lk(mu_);
  return fields_.error;
}

void BatchTicket::set_status(BatchStatus status) {
  std::lock_guard lk(mu_);
  fields_.status = status;
}

void BatchTicket::set_batch_id(std::optional<std::string> batch_id) {
  std::lock_guard lk(mu_);
  fields_.batch_id = std::move(batch_id);
}

void BatchTicket::set_result(std::optional<LLMResponse> result) {
  std::lock_guard lk(mu_);
  fields_.result = std::move(result);
}

void BatchTicket::set_error(std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  fields_.error = std::move(error);
}

// One lock covers both writes, so no snapshot catches the id and the status half changed.
void BatchTicket::mark_submitted(std::string batch_id) {
  std::lock_guard lk(mu_);
  fields_.batch_id = std::move(batch_id);
  fields_.status = BatchStatus::SUBMITTED;
}

// The setters each take mu_, which is not recursive, so holding it around these steps would
// deadlock.
void BatchTicket::complete(LLMResponse result) {
  set_result(std::move(result));
  set_status(BatchStatus::COMPLETED);
  done_.set();
}

void BatchTicket::fail(std::string error) {
  set_error(std::move(error));
  set_status(BatchStatus::FAILED);
  done_.set();
}

void BatchTicket::signal_done() { done_.set(); }

// An empty answer can mean a failure as well as a time-out; status() tells them apart.
std::optional<LLMResponse> BatchTicket::wait(double timeout) const {
  done_.wait(timeout);
  return result();
}

bool BatchTicket::is_done() const {
  const BatchStatus s = status();
  return s == BatchStatus::COMPLETED || s == BatchStatus::FAILED;
}

BatchTicket::Fields BatchTicket::snapshot() const {
  std::lock_guard lk(mu_);
  return fields_;
}

// The snapshots are taken in turn, so the two locks are never held together and a == b cannot
// deadlock against b == a.
bool operator==(const BatchTicket& a, const BatchTicket& b) {
  if (&a == &b) return true;
  const BatchTicket::Fields x = a.snapshot();
  const BatchTicket::Fields y = b.snapshot();
  return x.custom_id == y.custom_id && x.status == y.status && x.batch_id == y.batch_id && x.result == y.result &&
         x.error == y.error;
}

}  // namespace orvel::llm
