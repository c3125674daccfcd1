// Sets the ranks of GStreamer element factories for one scope and puts the old ones back, as the
// GST_PLUGIN_FEATURE_RANK variable does for a whole process. The automatic sources and sinks read
// the ranks at every choice, so a change shows at the next pipeline start.
#pragma once

#include <gst/gst.h>

#include <utility>
#include <vector>

namespace testing_gst {

inline constexpr GstElementFactoryListType kAudioSources =
    GST_ELEMENT_FACTORY_TYPE_SRC | GST_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO;
inline constexpr GstElementFactoryListType kVideoSources =
    GST_ELEMENT_FACTORY_TYPE_SRC | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO;
inline constexpr GstElementFactoryListType kAudioSinks =
    GST_ELEMENT_FACTORY_TYPE_SINK | GST_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO;

class RankScope {
 public:
  RankScope() = default;
  RankScope(const RankScope&) = delete;
  RankScope& operator=(const RankScope&) = delete;
  ~RankScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(it->first), it->second);
      gst_object_unref(it->first);
    }
  }
  void set(const char* name, guint rank) {
    if (GstElementFactory* factory = gst_element_factory_find(name)) keep_and_set(factory, rank);
  }
  // Every installed element of the kind (source or sink of audio or video) below any choice:
  // as on a machine without such a device, the automatic element finds none.
  void demote_all(GstElementFactoryListType kind) {
    GList* list = gst_element_factory_list_get_elements(kind, GST_RANK_NONE);
    for (GList* item = list; item != nullptr; item = item->next)
      keep_and_set(GST_ELEMENT_FACTORY(gst_object_ref(item->data)), GST_RANK_NONE);
    gst_plugin_feature_list_free(list);
  }

 private:
  void keep_and_set(GstElementFactory* factory, guint rank) {
    saved_.emplace_back(factory, gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)));
    gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), rank);
  }
  std::vector<std::pair<GstElementFactory*, guint>> saved_;
};

// Posts an error on the pipeline's bus, as a device that disappears does.
inline void post_device_error(GstElement* pipeline) {
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "gone");
  gst_element_post_message(pipeline,
                           gst_message_new_error(GST_OBJECT(pipeline), error, "device gone"));
  g_error_free(error);
}

}  // namespace testing_gst
