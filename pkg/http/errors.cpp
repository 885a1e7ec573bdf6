/*
 * Builds the error body from a code it copies and a message it moves.
 */
#include "pkg/http/errors.h"

#include <utility>

namespace runtime::http {

ErrorResponse NewErrorResponse(std::string_view errorCode, std::string message) {
    return ErrorResponse{.ErrorCode = std::string(errorCode), .Message = std::move(message)};
}

}  // namespace runtime::http
