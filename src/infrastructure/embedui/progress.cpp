#include "infrastructure/embedui/progress.h"

#include "infrastructure/embedui/gtk_api.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "commons/xchan/event.h"
// Last: it turns GTK's names into calls through the loaded table.
#include "infrastructure/embedui/gtk_calls.h"

namespace tarvelo::embedui {
namespace {

// The one GTK thread. It is an io_context service so that it ends (and stops posting to the
// loop) before the loop goes away.
class GtkService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit GtkService(asio::execution_context& ctx) : service(ctx) {}

  // Starts GTK once; false when GTK cannot be loaded (load_error() says why) or no display can
  // be opened.
  bool Start() {
    if (started_) return available_;
    started_ = true;
    std::promise<bool> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // Loaded here, with the rest of GTK's start, off the caller's thread.
      const GtkLoad& gtk = LoadGtk();
      load_error_ = gtk.error;
      if (!gtk.api || !gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      // Ready only once the main loop runs and owns the main context: before that, a hand-over
      // from another thread would run GTK code on that thread instead of queueing it here.
      g_idle_add(
          [](gpointer p) -> gboolean {
            static_cast<std::promise<bool>*>(p)->set_value(true);
            return G_SOURCE_REMOVE;
          },
          &ready);
      gtk_main();
    });
    available_ = ready_future.get();
    if (!available_) thread_.join();
    return available_;
  }

  const std::string& load_error() const { return load_error_; }

  // Runs fn on the GTK thread, after everything handed over before it.
  void Invoke(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs fn on the GTK thread and waits for its result. For probes only.
  template <class R>
  R Ask(std::function<R()> fn) {
    std::promise<R> result;
    auto future = result.get_future();
    Invoke([&] { result.set_value(fn()); });
    return future.get();
  }

 private:
  void shutdown() override {
    if (!available_) return;
    // Every window and dialog goes first, so that a dialog still waiting for OK ends its own
    // loop and the main loop can stop.
    Invoke([] {
      GList* windows = gtk_window_list_toplevels();
      g_list_foreach(
          windows, [](gpointer w, gpointer) { g_object_ref(w); }, nullptr);
      for (GList* w = windows; w; w = w->next) {
        gtk_widget_destroy(GTK_WIDGET(w->data));
        g_object_unref(w->data);
      }
      g_list_free(windows);
      gtk_main_quit();
    });
    thread_.join();
    available_ = false;
  }

  bool started_ = false;
  bool available_ = false;
  std::string load_error_;  // written by the GTK thread before it answers Start
  std::thread thread_;
};

struct Widgets {
  GtkWidget* window;
  GtkTextBuffer* buffer;
};

// GTK thread only: the windows on screen by id.
std::map<int, Widgets>& Windows() {
  static std::map<int, Widgets> windows;
  return windows;
}

// GTK thread only. Shows an error dialog and returns at once; answered is set on the loop when
// the dialog goes away (OK, closed, or destroyed when the agent stops). No nested main loop
// (gtk_dialog_run): a second dialog run inside the first would keep the first caller waiting
// until the second is answered.
void OpenErrorDialog(const std::string& text, xchan::Event answered, asio::any_io_executor loop) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Agent");
  // A modal window takes the input of its whole window group: in one shared group, the newest
  // dialog would swallow the keys and clicks meant for an older one.
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(dialog));
  g_object_unref(group);
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }), nullptr);
  struct Answer {
    xchan::Event answered;
    asio::any_io_executor loop;
  };
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        asio::post(a->loop, [answered = a->answered]() mutable { answered.Set(); });
      }),
      new Answer{std::move(answered), std::move(loop)},
      [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

class GtkProgress final : public Progress, public std::enable_shared_from_this<GtkProgress> {
 public:
  GtkProgress(asio::any_io_executor loop, GtkService& gtk, std::shared_ptr<xlog::Logger> log, Options options)
      : loop_(loop), gtk_(gtk), log_(std::move(log)), options_(options), timer_(loop) {}

  domain::ProgressStep& NewStep(std::string name) override {
    if (steps_ == 0 && window_ == 0) OpenWindow();
    ++timer_generation_;
    timer_.cancel();
    AppendLine(std::move(name));
    ++steps_;
    return *this;
  }

  void Log(std::string text) override { AppendLine(std::move(text)); }

  void Complete() override {
    if (steps_ == 1) RestartCloseTimer();
    if (steps_ > 0) --steps_;
  }

  Task<void> ShowError(std::string text) override {
    xchan::Event answered(loop_);
    gtk_.Invoke([text, answered, loop = loop_] { OpenErrorDialog(text, answered, loop); });
    co_await answered.AsyncWait(asio::as_tuple(asio::use_awaitable));
  }

  std::vector<std::string> WindowTexts() override {
    return gtk_.Ask<std::vector<std::string>>([] {
      std::vector<std::string> texts;
      for (auto& [id, w] : Windows()) {
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(w.buffer, &start, &end);
        gchar* text = gtk_text_buffer_get_text(w.buffer, &start, &end, FALSE);
        texts.emplace_back(text);
        g_free(text);
      }
      return texts;
    });
  }

  std::vector<std::string> DialogTexts() override {
    return gtk_.Ask<std::vector<std::string>>([] {
      std::vector<std::string> texts;
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data)) continue;
        // The message area's first label holds the dialog's text as shown.
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(w->data));
        GList* children = gtk_container_get_children(GTK_CONTAINER(area));
        for (GList* c = children; c; c = c->next) {
          if (GTK_IS_LABEL(c->data)) {
            texts.emplace_back(gtk_label_get_text(GTK_LABEL(c->data)));
            break;
          }
        }
        g_list_free(children);
      }
      g_list_free(windows);
      return texts;
    });
  }

  void CloseAsUser() override {
    gtk_.Invoke([] {
      if (!Windows().empty()) gtk_window_close(GTK_WINDOW(Windows().rbegin()->second.window));
    });
  }

 private:
  void OpenWindow() {
    const int id = ++last_window_;
    window_ = id;
    std::weak_ptr<GtkProgress> self = weak_from_this();
    gtk_.Invoke([id, self, loop = loop_, log = log_] {
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
      GtkWidget* view = gtk_text_view_new();
      if (!window || !scrolled || !view) {
        log->Log("Log window create error: a widget could not be created");
        asio::post(loop, [self, id] {
          if (auto p = self.lock()) p->OnWindowGone(id, false);
        });
        return;
      }
      gtk_window_set_title(GTK_WINDOW(window), "Agent");
      gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
      gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
      gtk_container_add(GTK_CONTAINER(scrolled), view);
      gtk_container_add(GTK_CONTAINER(window), scrolled);
      Windows()[id] = {window, gtk_text_view_get_buffer(GTK_TEXT_VIEW(view))};
      struct Closed {
        int id;
        std::weak_ptr<GtkProgress> self;
        asio::any_io_executor loop;
        std::shared_ptr<xlog::Logger> log;
      };
      g_signal_connect_data(
          window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* closed = static_cast<Closed*>(data);
            Windows().erase(closed->id);
            closed->log->Log("win closed");
            asio::post(closed->loop, [self = closed->self, id = closed->id] {
              if (auto p = self.lock()) p->OnWindowGone(id, true);
            });
          }),
          new Closed{id, self, loop, log}, [](gpointer data, GClosure*) { delete static_cast<Closed*>(data); },
          GConnectFlags(0));
      gtk_widget_show_all(window);
    });
  }

  // The window went away: closed by the user, by the timer, or never made.
  void OnWindowGone(int id, bool was_open) {
    if (id != window_) return;  // one the timer closed; already forgotten
    window_ = 0;
    if (was_open && steps_ > 0) OpenWindow();
  }

  void CloseWindow() {
    const int id = window_;
    window_ = 0;
    gtk_.Invoke([id] {
      auto it = Windows().find(id);
      if (it != Windows().end()) gtk_widget_destroy(it->second.window);
    });
  }

  void AppendLine(std::string text) {
    if (window_ == 0) {
      // No window to show it in: keep it in the log instead.
      log_->Log(text);
      return;
    }
    gtk_.Invoke([id = window_, line = text + "\n"] {
      auto it = Windows().find(id);
      if (it == Windows().end()) return;  // closing: the line is lost with the window
      gtk_text_buffer_insert_at_cursor(it->second.buffer, line.c_str(), static_cast<gint>(line.size()));
    });
  }

  void RestartCloseTimer() {
    const unsigned generation = ++timer_generation_;
    timer_.expires_after(options_.close_delay);
    std::weak_ptr<GtkProgress> self = weak_from_this();
    timer_.async_wait([self, generation](error_code ec) {
      auto p = self.lock();
      if (ec || !p || generation != p->timer_generation_ || p->steps_ != 0 || p->window_ == 0) return;
      p->CloseWindow();
    });
  }

  asio::any_io_executor loop_;
  GtkService& gtk_;
  std::shared_ptr<xlog::Logger> log_;
  Options options_;
  asio::steady_timer timer_;
  unsigned timer_generation_ = 0;
  int steps_ = 0;
  int window_ = 0;  // the current window's id; 0: none
  int last_window_ = 0;
};

}  // namespace

std::shared_ptr<Progress> NewProgressIndicator(asio::any_io_executor loop, std::shared_ptr<xlog::Logger> log,
                                               Options options) {
  auto& gtk = asio::use_service<GtkService>(asio::query(loop, asio::execution::context));
  if (!gtk.Start()) {
    if (log && !gtk.load_error().empty()) log->Log(gtk.load_error());
    return nullptr;
  }
  return std::make_shared<GtkProgress>(loop, gtk, std::move(log), options);
}

}  // namespace tarvelo::embedui
