<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW" sourcelanguage="zh_CN">
<context>
    <name>tamblin::gui::TMainForm</name>
    <message>
        <source>量产进度</source>
        <translation>量產進度</translation>
    </message>
    <message>
        <source>量产信息设置</source>
        <translation>量產資訊設定</translation>
    </message>
    <message>
        <source>配置及查看工具</source>
        <translation>配置及檢視工具</translation>
    </message>
    <message>
        <source>退出量产工具</source>
        <translation>退出量產工具</translation>
    </message>
    <message>
        <source>真的要退出量产工具吗？</source>
        <translation>真的要退出量產工具嗎？</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>全部开始</source>
        <translation>全部開始</translation>
    </message>
    <message>
        <source>全部停止</source>
        <translation>全部停止</translation>
    </message>
    <message>
        <source>使用手册</source>
        <translation>使用手冊</translation>
    </message>
    <message>
        <source>量产信息请用 tamblin settings 与 tamblin library 命令设置。</source>
        <translation>量產資訊請用 tamblin settings 與 tamblin library 命令設定。</translation>
    </message>
</context>
</TS>
