// The window's user interface: the latest status record from the service, the poll loop that
// keeps it, the runner of user actions (one at a time, in the background), and the whole view
// rebuilt from the record on every frame. Widget state lives here between frames and is
// touched only by the frame loop; data from other tasks crosses under mu_.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "design/button.h"
#include "design/container.h"
#include "design/interact.h"
#include "design/navigation.h"
#include "design/selection.h"
#include "design/snackbar.h"
#include "design/textfield.h"
#include "design/theme.h"
#include "gfx/list.h"
#include "ipc/records.h"
#include "ui/backend.h"

namespace ombrix::ui {

using StatusPtr = std::shared_ptr<const ipc::Status>;

// Web pages of the service the window opens.
inline constexpr const char* kPaymentPage = "https://ombrix.net/pay";
inline constexpr const char* kDashboardPage = "https://my.ombrix.net/";

// The text after "Ядро " on the settings page and in the domain rule hint.
inline constexpr const char* kCoreName = "Penumbra";

// "служба не ответила за 20 секунд. ..."
extern const base::Error& ErrServiceSilent;

class UI {
 public:
  // `backend` may be null (screenshots); `window` may be null (no window yet).
  UI(std::shared_ptr<Backend> backend, Invalidator* window, std::string version);
  // Waits for running actions to end.
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Opens an address in the browser; the default fails with "unsupported operation".
  std::function<base::Error(const std::string&)> open_url;
  // Starts the service elevated; null: the start button is never offered.
  std::function<base::Error(const base::Context&)> start_service;
  // Called on the poll task after every poll.
  std::function<void(const StatusPtr&, const base::Error&)> on_status;
  // Restarts the window program after an update; null in this program.
  std::function<void()> restart;
  // Start at sign-in: reads and writes the setting (osutil's by default).
  std::function<base::Error(bool)> set_autostart;
  // A tray icon exists: only then is start at sign-in offered.
  bool tray = false;

  void SetWindow(Invalidator* window);
  // Polls the service until `ctx` ends: long polls while it answers, a plain status every 2 s
  // while it does not.
  void Watch(const base::Context& ctx);
  // Connects when disconnected, else disconnects; nothing while signed out or without status.
  void Toggle();
  // Chooses a location; the empty name is the best one.
  void Select(const std::string& name);
  void ShowPage(const std::string& name);
  // Switches to the routing page with the editor open on rule `index`, when it exists.
  void ShowRule(int index);
  // Stores a record and an error without asking for a frame.
  void SetStatus(StatusPtr status, base::Error offline);
  // The name of the action in progress; empty when none.
  std::string busy() const;
  // Blocks until no action runs.
  void WaitIdle();
  // Sets the start-at-sign-in switch as if read at start.
  void set_autostart_shown(bool on) { login_.set_value(on); }

  gfx::Dimensions Layout(const gfx::Context& gtx);

  design::Theme& theme() { return th_; }
  const std::string& version() const { return version_; }
  design::SnackbarHost& snackbars() { return snacks_; }

  // Starts `op` as the action `name` unless one runs; its failure becomes a snackbar.
  void Act(std::string name, std::function<base::Error(const base::Context&)> op);

 private:
  struct RuleRow {
    design::Clickable edit, up, down, del;
  };

  void Invalidate();
  base::Error StartServiceAndWait(const base::Context& ctx);
  base::Error SaveRouting(const ipc::Routing& routing,
                          std::function<void(const base::Error&)> after,
                          const base::Context& ctx);
  void StartRouting(ipc::Routing routing);

  // Screens.
  gfx::Dimensions Loading(const gfx::Context& gtx);
  gfx::Dimensions NoService(const gfx::Context& gtx, const base::Error& err,
                            const std::string& busy);
  gfx::Dimensions Main(const gfx::Context& gtx, const ipc::Status& s, const std::string& busy);
  gfx::Dimensions Welcome(const gfx::Context& gtx, const ipc::Status& s, const std::string& busy);
  gfx::Dimensions CenteredColumn(const gfx::Context& gtx, std::vector<gfx::Widget> widgets);
  gfx::Dimensions Page(const gfx::Context& gtx, gfx::List& list, const gfx::Widget& content);

  // Home page.
  gfx::Dimensions Home(const gfx::Context& gtx, const ipc::Status& s, const std::string& busy);
  gfx::Dimensions Problem(const gfx::Context& gtx, const ipc::Status& s);
  gfx::Dimensions Connection(const gfx::Context& gtx, const ipc::Status& s,
                             const std::string& busy);
  gfx::Dimensions Power(const gfx::Context& gtx, bool connected, bool working);
  gfx::Dimensions CurrentServer(const gfx::Context& gtx, const ipc::Status& s);
  gfx::Dimensions Locations(const gfx::Context& gtx, const ipc::Status& s);
  gfx::Dimensions Traffic(const gfx::Context& gtx, const ipc::Status& s);
  gfx::Dimensions Plan(const gfx::Context& gtx, const ipc::Status& s);
  gfx::Dimensions Code(const gfx::Context& gtx, const std::string& name, float size);

  // Routing page and rule editor.
  gfx::Dimensions Routing(const gfx::Context& gtx, const ipc::Status& s, const std::string& busy);
  gfx::Dimensions RuleList(const gfx::Context& gtx, const ipc::Routing& r,
                           const std::string& busy);
  gfx::Dimensions RuleItem(const gfx::Context& gtx, int index, const ipc::Rule& rule, int count,
                           const std::string& busy);
  void OpenRule(int index, const std::string& kind, const std::vector<std::string>& values,
                const std::string& action);
  gfx::Dimensions RuleDialog(const gfx::Context& gtx, const ipc::Status& s,
                             const std::string& busy);

  // Settings, sign-out and updates.
  gfx::Dimensions Settings(const gfx::Context& gtx, const ipc::Status& s,
                           const std::string& busy);
  gfx::Dimensions LogoutDialog(const gfx::Context& gtx, const std::string& busy);
  gfx::Dimensions UpdateBanner(const gfx::Context& gtx, const ipc::Status& s,
                               const std::string& busy);
  bool HasUpdateBanner(const ipc::Status& s) const;
  gfx::Dimensions UpdateFacts(const gfx::Context& gtx, const ipc::Status& s,
                              const std::string& busy);

  design::Theme th_;
  std::shared_ptr<Backend> b_;
  std::string version_;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;  // one slot

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  int running_ = 0;  // action tasks not yet finished
  Invalidator* w_ = nullptr;
  StatusPtr status_;
  base::Error offline_;
  std::string busy_;
  std::vector<design::SnackbarMessage> pending_;
  std::string rule_err_;
  bool rule_close_ = false;

  // Frame-loop state.
  design::Enum nav_;
  design::AppBarState bar_;
  gfx::List home_list_, set_list_, route_list_;
  design::SnackbarHost snacks_;
  design::Clickable toggle_, sign_in_, cancel_login_, copy_link_, fix_, start_svc_, auto_,
      renew_, devices_;
  std::deque<design::Clickable> servers_;
  design::ProgressState usage_;
  design::Bool route_ru_;
  design::Enum route_default_;
  std::deque<RuleRow> rules_;
  design::Clickable add_rule_, rule_save_, rule_cancel_;
  design::DialogState rule_dlg_;
  design::Enum rule_kind_, rule_action_;
  design::Editor rule_values_;
  int rule_index_ = -1;
  design::Clickable upd_install_, upd_restart_, upd_check_;
  design::ProgressState upd_progress_;
  design::ThemeSwitcherState switcher_;
  design::Bool auto_on_;
  design::Bool login_;
  design::Clickable refresh_, dash_, sign_out_;
  design::Bool forget_;
  design::DialogState confirm_;
  design::Clickable do_logout_, cancel_;
};

}  // namespace ombrix::ui
