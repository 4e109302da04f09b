/*
 * Moves frames over a TQConnTimeout inside coroutines. The readers fetch the fixed header with
 * ReadFull, check the announced length, then read exactly that many payload bytes. The writers
 * encode a record into one whole frame and hand it to WriteFrame, which writes it only when
 * encoding succeeded.
 */
#include "proto/stream.hpp"

namespace proto {

asio::awaitable<Result<std::string>> DecodeMessage(TQConnTimeout& conn) {
  char header[2];
  if (auto ec = co_await utils::ReadFull(conn, header)) co_return platform::Error(ec);
  auto len = DecodeMessageLength(header);
  // On a refused length nothing more is read, so the payload of that frame stays in the stream.
  if (!len) co_return len.error();
  std::string payload(*len, '\0');
  if (auto ec = co_await utils::ReadFull(conn, payload)) co_return platform::Error(ec);
  co_return payload;
}

asio::awaitable<Result<std::pair<std::string, int16_t>>> DecodeDataMessage(TQConnTimeout& conn) {
  char header[4];
  if (auto ec = co_await utils::ReadFull(conn, header)) co_return platform::Error(ec);
  auto len = DecodeDataMessageLength(header);
  if (!len) co_return len.error();
  char kind[2];
  // The kind is read only once the length has passed its bounds check.
  if (auto ec = co_await utils::ReadFull(conn, kind)) co_return platform::Error(ec);
  // Allocated only now, after the bound check.
  std::string payload(*len, '\0');
  if (auto ec = co_await utils::ReadFull(conn, payload)) co_return platform::Error(ec);
  co_return std::pair{std::move(payload), DecodeDataMessageKind(kind)};
}

asio::awaitable<Result<TQDataSessionInitMsg>> ReadDataSessionInitMsg(TQConnTimeout& conn,
                                                                     std::string_view key) {
  auto frame = co_await DecodeDataMessage(conn);
  if (!frame) co_return frame.error();
  // The frame's kind is dropped, so any kind that carries a valid init payload is accepted.
  co_return ParseDataSessionInitMsg(frame->first, key);
}

asio::awaitable<platform::Error> WriteFrame(TQConnTimeout& conn, const Result<std::string>& frame) {
  // An encoding error is returned without touching the connection.
  if (!frame) co_return frame.error();
  const utils::IoResult r = co_await conn.Write(*frame);
  // Only the error code of the write result is kept.
  co_return platform::Error(r.ec);
}

asio::awaitable<platform::Error> WriteSessionInitMsg(TQConnTimeout& conn,
                                                     const TQSessionInitMsg& msg) {
  // frame is a local of this coroutine, so it outlives the suspension in WriteFrame, which holds
  // only a reference to it.
  const auto frame = EncodeSessionInitMsg(msg);
  co_return co_await WriteFrame(conn, frame);
}

asio::awaitable<platform::Error> WriteSessionUninitMsg(TQConnTimeout& conn,
                                                       const TQSessionUninitMsg& msg) {
  const auto frame = EncodeSessionUninitMsg(msg);
  co_return co_await WriteFrame(conn, frame);
}

asio::awaitable<platform::Error> WriteQuickIdApplyResp(TQConnTimeout& conn,
                                                       const TQQuickIdApplyResp& resp,
                                                       std::string_view key) {
  // Signing happens inside EncodeQuickIdApplyResp on its own copy, so resp itself is never
  // modified.
  const auto frame = EncodeQuickIdApplyResp(resp, key);
  co_return co_await WriteFrame(conn, frame);
}

asio::awaitable<platform::Error> WriteErrorResp(TQConnTimeout& conn, const TQErrorResp& resp) {
  const auto frame = EncodeErrorResp(resp);
  co_return co_await WriteFrame(conn, frame);
}

asio::awaitable<platform::Error> WriteDataSessionInitMsg(TQConnTimeout& conn,
                                                         const TQDataSessionInitMsg& msg) {
  const auto frame = EncodeDataSessionInitMsg(msg);
  co_return co_await WriteFrame(conn, frame);
}

asio::awaitable<platform::Error> WriteDataSessionUninitMsg(TQConnTimeout& conn,
                                                           const TQDataSessionUninitMsg& msg) {
  const auto frame = EncodeDataSessionUninitMsg(msg);
  co_return co_await WriteFrame(conn, frame);
}

}  // namespace proto
