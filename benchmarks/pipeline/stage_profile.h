// One page through the engine's steps one by one, through the public model classes, each
// step timed on its own: the model runs through bare sessions of the same model files
// (with the engine's thread settings for `threads` processors, but one run at a time, so
// the classifier's and the recogniser's times are the sum of their single-threaded runs,
// which the engine makes side by side) and every other step (reading, preparation,
// post-processing, cropping, decoding) through the same functions the engine calls. The
// engine itself carries no timing code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "lumo/classification.h"
#include "lumo/detail/model_session.h"
#include "lumo/detection.h"
#include "lumo/recognition.h"

namespace lumo::bench {

// Milliseconds spent in each step of one pass over a page.
struct StageTimes {
  double read_ms = 0;             // imread + BGR->RGB
  double detect_prep_ms = 0;      // padding, scaling, normalised planar input
  double detect_ort_ms = 0;       // the detector's model run
  double detect_post_ms = 0;      // binarisation, contours, scores, expansion, ordering
  double crop_ms = 0;             // float corners, reading order, perspective crops
  double classify_prep_ms = 0;    // line inputs of every batch
  double classify_ort_ms = 0;     // the classifier's model runs
  double classify_post_ms = 0;    // softmax of each pair, turning of upside-down lines
  double recognise_prep_ms = 0;   // batch widths, line inputs
  double recognise_ort_ms = 0;    // the recogniser's model runs
  double recognise_decode_ms = 0; // greedy CTC decoding
  int lines = 0;

  double ort_ms() const { return detect_ort_ms + classify_ort_ms + recognise_ort_ms; }
  double outside_ort_ms() const {
    return read_ms + detect_prep_ms + detect_post_ms + crop_ms + classify_prep_ms +
           classify_post_ms + recognise_prep_ms + recognise_decode_ms;
  }
};

class StageProfiler {
 public:
  StageProfiler(const std::string& weights_dir, std::size_t threads);

  // Also returns the recognised texts, to check the pass against the engine's answer.
  StageTimes profile(const std::string& image_path, std::vector<std::string>& texts);

 private:
  void detect(const cv::Mat& rgb, StageTimes& t, std::vector<std::vector<cv::Point>>& boxes);
  void classify(std::vector<cv::Mat>& lines, StageTimes& t);
  void recognise(const std::vector<cv::Mat>& lines, StageTimes& t,
                 std::vector<std::string>& texts);

  // Only for their preparation and post-processing members; their sessions stay idle.
  Detection detector_;
  Classification classifier_;
  RecognitionEn recogniser_;
  CTCDecoder decoder_;
  Ort::Env env_;
  detail::ModelSession detector_session_;
  detail::ModelSession classifier_session_;
  detail::ModelSession recogniser_session_;
  bool recogniser_dynamic_width_;
};

}  // namespace lumo::bench
