// The test bed's own copy of Asio: it shares no object code with the library that it tests.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
