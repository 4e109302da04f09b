#pragma once

// Reading and writing framed messages on a connection: each read and write gets its deadline
// from the connection wrapper; nothing here sets timeouts, logs or closes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "proto/control.hpp"
#include "proto/data.hpp"
#include "utils/conn_timeout.hpp"

namespace proto {

namespace asio = boost::asio;
using utils::TQConnTimeout;

// Reads exactly one control frame and returns its payload. A bad length is refused before any
// allocation and nothing more is read.
asio::awaitable<Result<std::string>> DecodeMessage(TQConnTimeout& conn);

// Reads exactly one data frame: payload and kind.
asio::awaitable<Result<std::pair<std::string, int16_t>>> DecodeDataMessage(TQConnTimeout& conn);

asio::awaitable<Result<TQDataSessionInitMsg>> ReadDataSessionInitMsg(TQConnTimeout& conn,
                                                                     std::string_view key);

// Writes a whole encoded frame in one call; an encoding error writes nothing.
asio::awaitable<platform::Error> WriteFrame(TQConnTimeout& conn, const Result<std::string>& frame);

asio::awaitable<platform::Error> WriteSessionInitMsg(TQConnTimeout& conn,
                                                     const TQSessionInitMsg& msg);
asio::awaitable<platform::Error> WriteSessionUninitMsg(TQConnTimeout& conn,
                                                       const TQSessionUninitMsg& msg);
asio::awaitable<platform::Error> WriteQuickIdApplyResp(TQConnTimeout& conn,
                                                       const TQQuickIdApplyResp& resp,
                                                       std::string_view key);
asio::awaitable<platform::Error> WriteErrorResp(TQConnTimeout& conn, const TQErrorResp& resp);
asio::awaitable<platform::Error> WriteDataSessionInitMsg(TQConnTimeout& conn,
                                                         const TQDataSessionInitMsg& msg);
asio::awaitable<platform::Error> WriteDataSessionUninitMsg(TQConnTimeout& conn,
                                                           const TQDataSessionUninitMsg& msg);

}  // namespace proto
