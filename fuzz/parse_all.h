// Feeds bytes to a Beast parser the way a reader at the end of its input
// does: as much as the parser takes, then the end of the stream when it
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
        if (ec == boost::beast::http::error::need_more) ec = {};
        if (ec) break;
        if (used == 0) {
            // Nothing at all before the end is no message, not a cut one.
            if (!parser.got_some()) return boost::beast::http::error::end_of_stream;
            parser.put_eof(ec);
            break;
        }
    }
    return ec;
}

}  // namespace fuzz
