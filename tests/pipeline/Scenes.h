#pragma once

// The scenes the pipeline is tested and measured on.

#include <string>
#include <vector>

#include "PipelineRunner.h"
#include "SceneGenerator.h"

namespace scene {

// Moving-camera scenes with moving objects: the camera swings and shakes, the
// objects move over the background at 6 to 10 frame pixels per frame (3 to 5
// in the half-resolution unit the detector reports), with noise and a
// brightness ramp. Slower objects are out of the detector's reach: a shift
// under about 1.5 half-resolution pixels leaves only difference strips
// narrower than the 3 x 3 opening keeps.
inline std::vector<SceneSpec> MovingCameraScenes()
{
    std::vector<SceneSpec> scenes;
    {
        SceneSpec s;
        s.name = "procedural, swing and shake, three objects";
        s.seed = 11;
        s.panAmpX = 40;
        s.panAmpY = 15;
        s.panPeriod = 240;
        s.shake = 1.5f;
        s.noise = 3;
        s.brightFrom = 40;
        s.brightTo = 55;
        s.brightGain = 1.15f;
        s.objects = {{96, 72, 80, 40, 8.0f, 1.0f, 101, 24, 24, 616, 160},
                     {72, 72, 420, 200, -7.0f, -2.0f, 102, 24, 176, 616, 304},
                     {64, 88, 300, 330, 9.0f, 1.5f, 103, 24, 320, 616, 456}};
        scenes.push_back(s);
    }
    {
        SceneSpec s;
        s.name = "photo (building), pan, two objects";
        s.photo = TestPhoto("building.jpg");
        s.seed = 12;
        s.panAmpX = 60;
        s.panAmpY = 10;
        s.panPeriod = 360;
        s.shake = 1.0f;
        s.noise = 2;
        s.brightFrom = 20;
        s.brightTo = 30;
        s.brightGain = 0.88f;
        s.objects = {{80, 80, 100, 300, 8.0f, -2.0f, 201, 24, 240, 616, 456},
                     {100, 64, 400, 80, -7.0f, 3.0f, 202, 24, 24, 616, 224}};
        scenes.push_back(s);
    }
    {
        SceneSpec s;
        s.name = "photo (fruits), shake, three objects";
        s.photo = TestPhoto("fruits.jpg");
        s.seed = 13;
        s.panAmpX = 25;
        s.panAmpY = 25;
        s.panPeriod = 200;
        s.shake = 2.0f;
        s.noise = 3;
        s.brightFrom = 50;
        s.brightTo = 60;
        s.brightGain = 1.1f;
        s.objects = {{72, 72, 60, 60, 2.0f, 7.0f, 301, 24, 24, 200, 456},
                     {88, 64, 300, 100, -2.0f, 8.0f, 302, 216, 24, 424, 456},
                     {64, 64, 500, 350, 1.0f, -9.0f, 303, 440, 24, 616, 456}};
        scenes.push_back(s);
    }
    return scenes;
}

// The camera moves over a still scene: nothing may be reported.
inline SceneSpec NoMotionScene()
{
    SceneSpec s;
    s.name = "procedural, swing and shake, no object";
    s.seed = 21;
    s.panAmpX = 60;
    s.panAmpY = 20;
    s.panPeriod = 200;
    s.shake = 1.5f;
    s.noise = 3;
    return s;
}

// Identical frames.
inline SceneSpec FrozenScene()
{
    SceneSpec s = MovingCameraScenes()[0];
    s.name = "identical frames";
    s.frozen = true;
    return s;
}

} // namespace scene
