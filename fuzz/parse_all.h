// Feeds bytes to an eager Beast parser the way a reader at the end of its
// input does: as much as the parser takes, then the end of the stream when it
// still wants more. Consumed bytes leave `bytes`; the parser is done exactly
// when a whole message was read.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

namespace fuzz {

template <class Parser>
boost::system::error_code ParseAll(Parser& parser, std::string_view& bytes) {
    boost::system::error_code ec;
    while (!parser.is_done()) {
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(used);
        // An eager parser that wants more has read all it can of what is
        // there, and no more is coming; offering it the same bytes again is
        // what no stream reader does (and trips the parser's own checks).
        if (ec == boost::beast::http::error::need_more || (!ec && used == 0)) {
            // Nothing at all before the end is no message, not a cut one.
            if (!parser.got_some()) return boost::beast::http::error::end_of_stream;
            ec = {};
            parser.put_eof(ec);
            break;
        }
        if (ec) break;
    }
    return ec;
}

}  // namespace fuzz
