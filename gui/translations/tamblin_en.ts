<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>tamblin::gui::LibraryPagesView</name>
    <message>
        <source>增加一种闪存</source>
        <translation>Add a flash type</translation>
    </message>
    <message>
        <source>删除当前显示的闪存</source>
        <translation>Delete the flash type shown</translation>
    </message>
    <message>
        <source>代码文件</source>
        <translation>Code files</translation>
    </message>
    <message>
        <source>所有文件</source>
        <translation>All files</translation>
    </message>
</context>
<context>
    <name>tamblin::gui::SettingsPageView</name>
    <message>
        <source>闪存格式化设置</source>
        <translation>Flash and format</translation>
    </message>
    <message>
        <source>闪存盘分区设置</source>
        <translation>Partitions</translation>
    </message>
    <message>
        <source>高级格式化</source>
        <translation>High-level format</translation>
    </message>
    <message>
        <source>低级格式化</source>
        <translation>Low-level format</translation>
    </message>
    <message>
        <source>快速格式化</source>
        <translation>Fast format</translation>
    </message>
    <message>
        <source>扫描</source>
        <translation>Scan only</translation>
    </message>
    <message>
        <source>保留上次格式化时产生的坏块</source>
        <translation>Keep the bad blocks of the last format</translation>
    </message>
    <message>
        <source>禁止自动选择</source>
        <translation>No automatic choice</translation>
    </message>
    <message>
        <source>闪存数</source>
        <translation>Chips</translation>
    </message>
    <message>
        <source>闪存类型</source>
        <translation>Flash type</translation>
    </message>
    <message>
        <source>厂商代码</source>
        <translation>Vendor ID</translation>
    </message>
    <message>
        <source>产品代码</source>
        <translation>Product ID</translation>
    </message>
    <message>
        <source>厂商信息</source>
        <translation>Vendor</translation>
    </message>
    <message>
        <source>产品信息</source>
        <translation>Product</translation>
    </message>
    <message>
        <source>LED状态</source>
        <translation>LED</translation>
    </message>
    <message>
        <source>产品序列号</source>
        <translation>Serial number</translation>
    </message>
    <message>
        <source>自动</source>
        <translation>Automatic</translation>
    </message>
    <message>
        <source>固定</source>
        <translation>Fixed</translation>
    </message>
    <message>
        <source>递增</source>
        <translation>Incrementing</translation>
    </message>
    <message>
        <source>序列号产生方式</source>
        <translation>Serial numbers</translation>
    </message>
    <message>
        <source>私密数据区设置</source>
        <translation>Private zone</translation>
    </message>
    <message>
        <source>分区一设置</source>
        <translation>Zone 1</translation>
    </message>
    <message>
        <source>分区二设置</source>
        <translation>Zone 2</translation>
    </message>
    <message>
        <source>分区三设置</source>
        <translation>Zone 3</translation>
    </message>
    <message>
        <source>可移动盘</source>
        <translation>Removable disk</translation>
    </message>
    <message>
        <source>本地盘</source>
        <translation>Local disk</translation>
    </message>
    <message>
        <source>卷标设置</source>
        <translation>Volume label</translation>
    </message>
    <message>
        <source>启动功能</source>
        <translation>Bootable</translation>
    </message>
    <message>
        <source>ZIP(32扇区)</source>
        <translation>ZIP (32 sectors)</translation>
    </message>
    <message>
        <source>ZIP(63扇区)</source>
        <translation>ZIP (63 sectors)</translation>
    </message>
    <message>
        <source>写保护</source>
        <translation>Write-protected</translation>
    </message>
    <message>
        <source>隐藏</source>
        <translation>Hidden</translation>
    </message>
    <message>
        <source>隐藏时的登陆密码</source>
        <translation>Password while hidden</translation>
    </message>
    <message>
        <source>指定容量  </source>
        <translation>Fixed size  </translation>
    </message>
    <message>
        <source>用户密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>分区容量调节</source>
        <translation>Capacity</translation>
    </message>
    <message>
        <source>光盘映像文件 (*.iso);;所有文件 (*.*)</source>
        <translation>CD images (*.iso);;All files (*.*)</translation>
    </message>
</context>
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
        <source>校验产品</source>
        <translation>Verify drives</translation>
    </message>
    <message>
        <source>每个完成的设备复位后按主机方式读回校验：序列号、容量、文件系统和复制的文件</source>
        <translation>Reset each finished drive and read it back as a host does: serial, capacity, file systems and copied files</translation>
    </message>
    <message>
        <source>使用手册</source>
        <translation>Manual</translation>
    </message>
    <message>
        <source>槽 %1</source>
        <translation>slot %1</translation>
    </message>
    <message>
        <source>%1 完成 · %2 失败 · %3 停止 · %4 拒绝 · %5 未返回</source>
        <translation>%1 finished · %2 failed · %3 stopped · %4 refused · %5 not back</translation>
    </message>
    <message>
        <source>端口 %1 · 序列号 %2</source>
        <translation>port %1 · serial %2</translation>
    </message>
    <message>
        <source>槽 %1：%2</source>
        <translation>Slot %1: %2</translation>
    </message>
    <message>
        <source>拒绝：固件版本“%1”不是本站认识的版本（1.0A、1.1A）</source>
        <translation>refused: firmware revision &quot;%1&quot; is not one the station knows (1.0A, 1.1A)</translation>
    </message>
    <message>
        <source>拒绝：不是一个独立的 USB 存储盘（没有接口路径，或与另一个盘相同）</source>
        <translation>refused: not a USB storage drive of its own (no interface path, or one another drive has)</translation>
    </message>
    <message>
        <source>拒绝：每个槽都已绑定了驱动器</source>
        <translation>refused: every slot is bound to a drive</translation>
    </message>
    <message>
        <source>拒绝：USB 端口 %1 不在本站的插座表中</source>
        <translation>refused: its USB port %1 is no socket of the station&apos;s socket map</translation>
    </message>
    <message>
        <source>驱动器在量产开始前离开了</source>
        <translation>the drive left before its run began</translation>
    </message>
    <message>
        <source>驱动器未从加载过程返回</source>
        <translation>the drive did not come back from its loader pass</translation>
    </message>
</context>
</TS>
