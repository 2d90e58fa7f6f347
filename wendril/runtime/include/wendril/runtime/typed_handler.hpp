#pragma once
// Adapts a handler of typed requests and responses to the registry's erased
// form: the body is read as one JSON value of the request record (blanks
// may follow it), the response written as compact JSON.
//
//   wendril.handlers().register_handler(MessageType::AccordEventsBatch,
//       typed_handler<BatchEnvelope, BatchCounts>(
//           [](BatchEnvelope batch, InboundContext from, Wendril w)
//               -> common::Task<common::Result<BatchCounts, HandlerError>> {...}));
//
// A body that does not read fails as schema invalid "body parse: {}" and the
// handler is not called; a response that cannot be written (a NaN) as
// schema invalid "response serialize: {}".
//
// The adapter owns the handler, shared read-only by every call of the erased
// form. Calls may overlap (a durable envelope's handler runs in a task of its
// own), so the handler must allow that; each call owns its request and its
// response.
#include <functional>
#include <string>
#include <utility>

#include "common/record.hpp"
#include "wendril/runtime/handlers.hpp"
#include "wendril/runtime/wendril.hpp"

namespace wendril::runtime {

template <class Request, class Response>
using TypedHandle =
    std::function<common::Task<common::Result<Response, model::HandlerError>>(Request, InboundContext, Wendril)>;

template <class Request, class Response>
ErasedHandler typed_handler(TypedHandle<Request, Response> handle) {
  auto shared = std::make_shared<const TypedHandle<Request, Response>>(std::move(handle));
  return [shared](model::WendrilEnvelope envelope, InboundContext context,
                  Wendril wendril) -> common::Task<HandlerResult> {
    auto request = common::json::from_text<Request>(envelope.body);
    if (!request)
      co_return tl::unexpected(
          model::HandlerError(model::handler_error::SchemaInvalid{"body parse: " + request.error().message()}));
    auto response = co_await (*shared)(std::move(*request), std::move(context), std::move(wendril));
    if (!response) co_return tl::unexpected(std::move(response.error()));
    auto text = common::json::to_text_strict(*response);
    if (!text)
      co_return tl::unexpected(
          model::HandlerError(model::handler_error::SchemaInvalid{"response serialize: " + text.error().message()}));
    co_return std::vector<std::uint8_t>(text->begin(), text->end());
  };
}

}  // namespace wendril::runtime
