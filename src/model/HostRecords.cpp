// Building the host's notification records from a push payload or a campaign message.
#include "NorviaVaask/RecordsHost.h"

#include "model/CampaignRecords.h"
#include "model/PushRecords.h"

namespace norvia {

// The message fields appear in the record in the message's order, except that the task id stands
// behind the impression trackers.
void NorviaReceivedObject::copyMessage(const N& message) {
    renotify_ = message.renotify;
    el_ = message.el;
    ap_ = message.ap;
    an_ = message.an;
    tc_ = message.tc;
    dc_ = message.dc;
    cl_ = message.cl;
    tag_ = message.tag;
    sound_ = message.sound;
    vibrate_ = message.vibrate;
    badge_ = message.badge;
    image_ = message.image;
    body_ = message.body;
    actions_ = message.actions;
    data_ = message.data;
    silent_ = message.silent;
    taskId_ = message.tid;
    scl_ = message.scl;
}

NorviaReceivedObject::NorviaReceivedObject(const Aps& push, std::string id) : notifId_(std::move(id)) {
    const NotificationBody& alert = push.notificationBody;
    title_ = alert.title;
    if (alert.n) copyMessage(*alert.n);
    impTracker_ = alert.t;
}

NorviaReceivedObject::NorviaReceivedObject(const P& fromEndpoint, std::string id) : notifId_(std::move(id)) {
    title_ = fromEndpoint.t;
    copyMessage(fromEndpoint.o);
    impTracker_ = fromEndpoint.i;
}

}  // namespace norvia
