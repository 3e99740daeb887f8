// The user-interface services of the platform layer, in one include.
#pragma once

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIGeometry.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UILayout.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
