print('Tidewright is active! Please do not use the mouse or keyboard until all processes have completed!')
import time
import pyautogui

time.sleep(1)

pyautogui.moveTo(640, 1050)
pyautogui.mouseDown()
time.sleep(0.13419997692108154)

pyautogui.moveTo(640, 1050)
pyautogui.mouseUp()
time.sleep(1.5223998069763185)

pyautogui.press('win')
time.sleep(1.3552001237869264)

pyautogui.press('t')
time.sleep(0.24200003147125246)

pyautogui.press('e')
time.sleep(0.2408998489379883)

pyautogui.press('x')
time.sleep(0.2343000650405884)

pyautogui.press('t')
time.sleep(0.7733000755310059)

pyautogui.press('enter')
time.sleep(2.7609999895095827)

pyautogui.scroll(-300, x=960, y=540)
time.sleep(2.5212000608444214)

pyautogui.moveTo(412.5, 318)
pyautogui.mouseDown(button='right')
time.sleep(0.12429990768432618)

pyautogui.moveTo(412.5, 318)
pyautogui.mouseUp(button='right')
time.sleep(1.4915999412536622)

pyautogui.press('esc')
time.sleep(1.5993999958038332)

im = pyautogui.screenshot()
im.save('vdrive/my_screenshot.png')
