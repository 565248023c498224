#include "tests/support/page_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace tellune::testing_support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct PageServer::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> pages;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code error, asio::ip::tcp::socket socket) {
      if (error)
        return;
      serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
      accept();
    });
  }

  void serve(std::shared_ptr<beast::tcp_stream> stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto request = std::make_shared<http::request<http::string_body>>();
    stream->expires_after(std::chrono::seconds(30));
    http::async_read(*stream, *buffer, *request,
                     [this, stream, buffer, request](beast::error_code error, std::size_t) {
                       if (error)
                         return;
                       answer(stream, *request);
                     });
  }

  void answer(std::shared_ptr<beast::tcp_stream> stream,
              const http::request<http::string_body>& request) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request.version());
    response->keep_alive(false);
    std::string target(request.target());
    target = target.substr(0, target.find('?'));
    {
      std::lock_guard lock(mutex);
      if (auto it = pages.find(target); it != pages.end()) {
        response->result(http::status::ok);
        response->set(http::field::content_type, it->second.second);
        response->body() = it->second.first;
      } else {
        response->result(http::status::not_found);
        response->set(http::field::content_type, "text/plain");
        response->body() = "not found";
      }
    }
    response->set(http::field::cache_control, "no-store");
    response->prepare_payload();
    http::async_write(*stream, *response, [stream, response](beast::error_code, std::size_t) {
      beast::error_code ignored;
      stream->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
  }
};

PageServer::PageServer() : impl_(std::make_unique<Impl>()) {
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

PageServer::~PageServer() {
  impl_->io.stop();
  impl_->thread.join();
}

void PageServer::add(const std::string& path, std::string body, std::string media_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages[path] = {std::move(body), std::move(media_type)};
}

std::uint16_t PageServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string PageServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::string PageServer::other_origin() const {
  return "http://localhost:" + std::to_string(port());
}

}  // namespace tellune::testing_support
