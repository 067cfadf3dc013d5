<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>tamblin::gui::TMainForm</name>
    <message>
        <source>量产进度</source>
        <translation>Production</translation>
    </message>
    <message>
        <source>量产信息设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>配置及查看工具</source>
        <translation>Tools</translation>
    </message>
    <message>
        <source>退出量产工具</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>真的要退出量产工具吗？</source>
        <translation>Really leave the production tool?</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>全部开始</source>
        <translation>Start all</translation>
    </message>
    <message>
        <source>全部停止</source>
        <translation>Stop all</translation>
    </message>
    <message>
        <source>使用手册</source>
        <translation>Manual</translation>
    </message>
    <message>
        <source>量产信息请用 tamblin settings 与 tamblin library 命令设置。</source>
        <translation>The production settings are set with the tamblin settings and tamblin library commands.</translation>
    </message>
</context>
</TS>
