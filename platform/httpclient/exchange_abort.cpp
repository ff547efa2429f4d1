/*
 * Marks the exchange abandoned, then ends each wait currently registered through a non-null
 * pointer.
 */
#include "platform/httpclient/exchange_abort.h"

#include "platform/httpclient/outbound_connection.h"

namespace platform::httpclient {

void ExchangeAbort::fire() {
    // Set first, so code these calls resume already sees it.
    cancelled_ = true;
    if (resolver_ != nullptr) resolver_->cancel();
    if (connection_ != nullptr) connection_->close();
    if (roomWait_ != nullptr) roomWait_->emit(boost::asio::cancellation_type::terminal);
}

}  // namespace platform::httpclient
