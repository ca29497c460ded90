// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast, built once for the whole
// program instead of in every file that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
